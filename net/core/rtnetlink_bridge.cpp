// Bridge requests of routing netlink (family 7): forwarding-database entries, bridge port
// settings and multicast-database entries.  The handlers check the request, find the device and
// hand the work to its master (a bridge) and/or the device itself, as the request's self and
// master flags say; no bridge is built in, the operations come from drivers.  For plain
// Ethernet devices the forwarding database maps onto the device's unicast and multicast address
// lists.  Every handler runs under RTNL; the notifications allocate atomically because drivers
// send them from atomic context too.
#include <uapi/vorel/if_arp.h>
#include <uapi/vorel/if_bridge.h>
#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/neighbour.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/etherdevice.h>
#include <vorel/export.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/sock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// Named here for the message family byte: the fill functions write it, bridge_link_dev demands it
// and each row of the handler table registers under it.
constexpr int PF_BRIDGE = 7;
// This mask doubles as the exclusive upper bound for VLAN ids: every check uses >=, so 4094
// (0xffe) passes and 4095 (0xfff) is refused.
constexpr u16 VLAN_VID_MASK = 0x0fff;
// A get answer's buffer: one page's worth, 3856 bytes with the netlink header.
constexpr size_t FDB_GET_REPLY_PAYLOAD = 3840;

// The policy of neighbour messages as far as forwarding-database requests use it.
struct nda_policy_table {
    // Indexed by attribute number, so it needs NDA_MAX + 1 slots for the highest attribute to have
    // one.
    nla_policy p[NDA_MAX + 1];
};

// Fills the table by attribute name at compile time, so the numbering of the attributes does not
// matter here. Slots that are not named stay zero, which sets no type for those attributes.
constexpr nda_policy_table nda_policy_build()
{
    nda_policy_table t = {};
    // For a binary attribute the length is only an upper limit. A 4-byte address gets past this
    // policy, which is why the handlers still compare the length with ETH_ALEN themselves.
    t.p[NDA_LLADDR] = NLA_POLICY(NLA_BINARY, MAX_ADDR_LEN);
    t.p[NDA_VLAN] = NLA_POLICY(NLA_U16);
    t.p[NDA_VNI] = NLA_POLICY(NLA_U32);
    t.p[NDA_IFINDEX] = NLA_POLICY(NLA_U32);
    t.p[NDA_MASTER] = NLA_POLICY(NLA_U32);
    t.p[NDA_FLAGS_EXT] = NLA_POLICY(NLA_U32);
    return t;
}

// The struct wrapper is what lets a constexpr function return the whole array. The pointer below
// gives the parse calls the plain table they expect.
constexpr nda_policy_table nda_policy_data = nda_policy_build();
const nla_policy *const nda_policy = nda_policy_data.p;

// Takes the namespace from the socket that sent the request, so device indexes are looked up where
// the sender lives. The dump handlers use the reply's own socket instead.
net *request_net(skbuff *skb) { return sock_net(NETLINK_CB(skb)->sk); }

// The reserved group addresses 01:80:C2:00:00:00 to 01:80:C2:00:00:0F stay on the unicast list.
bool fdb_link_local(const u8 *addr)
{
    // The mask on the last byte accepts 00 to 0f. For example 01:80:c2:00:00:0e gives 0x0e & 0xf0
    // = 0 and matches, while 01:80:c2:00:00:10 gives 0x10 and does not.
    return addr[0] == 0x01 && addr[1] == 0x80 && addr[2] == 0xc2 && addr[3] == 0 && addr[4] == 0 &&
           (addr[5] & 0xf0) == 0;
}

// Add and delete must both choose the list through this one test, or a delete would search a list
// the address was never put on. 01:80:c2:00:00:0e has the multicast bit set but still goes to the
// unicast list; 33:33:00:00:00:01 goes to the multicast list.
bool fdb_on_mc_list(const u8 *addr) { return is_multicast_ether_addr(addr) && !fdb_link_local(addr); }

// The VLAN attribute of a forwarding-database request: absent is 0.
int fdb_vid_parse(const nlattr *vlan_attr, u16 *p_vid, netlink_extack *extack)
{
    // Zero means "no VLAN" to the callers, so an explicit 0 in the attribute is refused below
    // instead of being taken as absent. The accepted ids are 1 to 4094. On an error *p_vid is left
    // unwritten, and callers must return before they use it.
    u16 vid = 0;
    if (vlan_attr) {
        // The add path and the single delete path parse without a policy, so nothing has checked
        // this length yet. Without the test a shorter attribute would be read past its end.
        if (nla_len(vlan_attr) != int(sizeof(u16))) {
            nl_set_err_msg(extack, "invalid vlan attribute size");
            return -EINVAL;
        }
        vid = nla_get_u16(vlan_attr);
        if (!vid || vid >= VLAN_VID_MASK) {
            nl_set_err_msg(extack, "invalid vlan id");
            return -EINVAL;
        }
    }
    *p_vid = vid;
    return 0;
}

// One forwarding-database entry message: 0, or -EMSGSIZE with the message removed.
int nlmsg_populate_fdb_fill(skbuff *skb, net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq, int type,
                            unsigned int flags, int nlflags, u16 ndm_state)
{
    // Reserves the netlink header and the fixed part. Null means that the buffer is full, and
    // nothing has been added that would need to be undone.
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    ndm->ndm_family = PF_BRIDGE;
    // The padding is cleared by hand because these bytes are sent to user space and must not carry
    // old buffer contents.
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = u8(flags);
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = ndm_state;
    // The VLAN attribute is left out for vid 0, which matches how fdb_vid_parse reads an absent
    // one.
    if (nla_put(skb, NDA_LLADDR, dev->addr_len, addr) || (vid && nla_put_u16(skb, NDA_VLAN, vid))) {
        // Cuts the half-written message off again, so the messages already in a dump buffer stay
        // valid and the dump can retry this entry in the next buffer.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// The device an add or delete request names by its header's index, or null with the error in
// *err.
net_device *fdb_request_dev(net *n, const ndmsg *ndm, netlink_extack *extack, int *err)
{
    // Refused before the lookup so that a forgotten index gets its own message and -EINVAL, not
    // the "unknown" answer.
    if (ndm->ndm_ifindex == 0) {
        nl_set_err_msg(extack, "invalid ifindex");
        *err = -EINVAL;
        return nullptr;
    }
    // The lookup takes no reference. The pointer stays valid because the handler holds RTNL, and
    // it must not be kept beyond that.
    net_device *dev = __dev_get_by_index(n, ndm->ndm_ifindex);
    if (!dev) {
        nl_set_err_msg(extack, "unknown ifindex");
        *err = -ENODEV;
    }
    return dev;
}

// Must cover everything nlmsg_populate_fdb_fill can write: the header struct, the longest address
// and one VLAN id. An attribute added there has to be counted here too, or notifications may fail
// with -EMSGSIZE.
constexpr size_t rtnl_fdb_nlmsg_size() { return sizeof(ndmsg) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(sizeof(u16)); }

} // namespace

// Announces an added or deleted entry to the neighbour group. It returns nothing, so a caller
// cannot learn of a failure; the listeners are told instead, through the error set on their
// sockets.
void rtnl_fdb_notify(net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state)
{
    net *n = dev_net(dev);
    // This is the error reported when the allocation fails. If the fill fails, its own code
    // replaces it.
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(rtnl_fdb_nlmsg_size(), GFP_ATOMIC);
    if (skb) {
        // Port id 0 and sequence 0 mark the message as an event and not as the answer to a
        // request.
        err = nlmsg_populate_fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, ndm_state);
        if (!err) {
            // Hands the buffer over, so the function returns at once and must not reach the
            // kfree_skb below.
            rtnl_notify(skb, n, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    // Sets the error on the sockets of the group, so that a listener knows it has missed an event
    // and can read the state again.
    rtnl_set_sk_err(n, RTNLGRP_NEIGH, err);
}

// ---- the default forwarding database -------------------------------------------------------------

int ndo_dflt_fdb_add(ndmsg *ndm, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags)
{
    // Entries that age belong to devices with a database of their own.
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        netdev_info(dev, "default FDB implementation only supports local addresses\n");
        return -EINVAL;
    }
    if (tb[NDA_FLAGS_EXT]) {
        netdev_info(dev, "invalid flags given to default FDB implementation\n");
        return -EINVAL;
    }
    if (vid) {
        netdev_info(dev, "vlans aren't supported yet for dev_uc|mc_add()\n");
        return -EINVAL;
    }
    // Both exclusive variants report an address that is already listed as -EEXIST. The test below
    // depends on that to tell a duplicate from a real failure. Without NLM_F_EXCL, adding the same
    // address twice therefore succeeds both times.
    int err = fdb_on_mc_list(addr) ? dev_mc_add_excl(dev, addr) : dev_uc_add_excl(dev, addr);
    // A duplicate is an error only to a request that asked for exclusivity.
    if (err == -EEXIST && !(flags & NLM_F_EXCL))
        err = 0;
    return err;
}

// The counterpart of ndo_dflt_fdb_add, with a stricter state test: the permanent bit must be set,
// so a state of 0 is refused here although an add accepts it. The VLAN id and the attributes are
// ignored.
int ndo_dflt_fdb_del(ndmsg *ndm, nlattr *[], net_device *dev, const unsigned char *addr, u16)
{
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        netdev_info(dev, "default FDB implementation only supports local addresses\n");
        return -EINVAL;
    }
    return fdb_on_mc_list(addr) ? dev_mc_del(dev, addr) : dev_uc_del(dev, addr);
}

namespace {

// Writes one address list into the dump, starting at the saved position. *idx runs on from one
// list to the next. With fdb_idx 5, three unicast and four multicast entries, numbers 0 to 4 are
// passed over and output starts at the third multicast entry, number 5.
int nlmsg_populate_fdb(skbuff *skb, netlink_callback *cb, net_device *dev, int *idx, hw_addr_list *list)
{
    auto *ctx = reinterpret_cast<ndo_fdb_dump_context *>(cb->ctx);
    u32 portid = NETLINK_CB(cb->skb)->portid;
    u32 seq = cb->nlh->nlmsg_seq;
    for (netdev_hw_addr *ha : list_entries(&list->list, &netdev_hw_addr::list)) {
        // Entries sent in an earlier buffer are skipped, but they are still counted, which keeps
        // the numbering the same from call to call.
        if (*idx < int(ctx->fdb_idx))
            goto skip;
        // On failure the function returns before *idx is advanced. The index then names the entry
        // that did not fit, and the next call starts with exactly that one.
        if (int err = nlmsg_populate_fdb_fill(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI,
                                              NUD_PERMANENT))
            return err;
    skip:
        *idx += 1;
    }
    return 0;
}

} // namespace

// Dumps the unicast list and then the multicast list. The order is part of the saved position,
// because both share one running index; swapping the lists between calls would make a resumed dump
// skip the wrong entries.
int ndo_dflt_fdb_dump(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *, int *idx)
{
    static_assert(sizeof(ndo_fdb_dump_context) <= sizeof(netlink_callback::ctx));
    // rtnl_fdb_dump acts on -EMSGSIZE alone, so for a device of another type this error just means
    // that it adds nothing to the dump.
    if (dev->type != ARPHRD_ETHER)
        return -EINVAL;
    // One lock covers both lists, so neither can change while they are walked. It is held across
    // the message fills, so nothing in there may sleep.
    netif_addr_lock_bh(dev);
    int err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->uc);
    if (!err)
        err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->mc);
    netif_addr_unlock_bh(dev);
    return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_dump);

// ---- forwarding-database requests ----------------------------------------------------------------

int rtnl_fdb_add(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = request_net(skb);
    nlattr *tb[NDA_MAX + 1];
    // Parsed without a policy, so attribute lengths are unchecked at this point. The address
    // length test and fdb_vid_parse below have to make up for that before any data is read.
    int err = __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    net_device *dev = fdb_request_dev(n, ndm, extack, &err);
    if (!dev)
        return err;
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        nl_set_err_msg(extack, "invalid address");
        return -EINVAL;
    }
    if (dev->type != ARPHRD_ETHER) {
        nl_set_err_msg(extack, "FDB add only supported for Ethernet devices");
        return -EINVAL;
    }
    // Points into the request and is not a copy, so it is valid only as long as the message is.
    const u8 *addr = static_cast<const u8 *>(nla_data(tb[NDA_LLADDR]));
    u16 vid;
    err = fdb_vid_parse(tb[NDA_VLAN], &vid, extack);
    if (err)
        return err;

    // This stays the result if neither branch below runs, for example with only the master flag on
    // a device that is not a bridge port.
    err = -EOPNOTSUPP;
    // The bridge the device is a port of keeps the entry.
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && netif_is_bridge_port(dev)) {
        // The bridge's operation is called with the port as its device argument: the bridge
        // supplies the function, the port says where the entry belongs.
        net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev || !br_dev->ops || !br_dev->ops->ndo_fdb_add)
            return -EOPNOTSUPP;
        bool notified = false;
        err = br_dev->ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, &notified, extack);
        if (err)
            return err;
        // The flag is cleared in the request message itself, so a bit that is still set afterwards
        // stands for work that was not done. If the device part then fails, only the self bit is
        // left.
        ndm->ndm_flags &= u8(~NTF_MASTER);
    }
    // The device itself keeps it (its own database, or its address lists).
    if (ndm->ndm_flags & NTF_SELF) {
        // A driver sets this when it has sent its own notification, which keeps listeners from
        // getting the same event twice. The default add has no such argument, so its entries are
        // announced here.
        bool notified = false;
        if (dev->ops && dev->ops->ndo_fdb_add)
            err = dev->ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, &notified, extack);
        else
            err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        if (!err) {
            if (!notified)
                rtnl_fdb_notify(dev, addr, vid, RTM_NEWNEIGH, ndm->ndm_state);
            ndm->ndm_flags &= u8(~NTF_SELF);
        }
    }
    return err;
}

// Deletes one entry or, with NLM_F_BULK, a whole set that the driver picks from the message. The
// choice between bridge and device follows the same flag rules as rtnl_fdb_add. In bulk mode no
// address is needed, and this function sends no notification.
int rtnl_fdb_del(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = request_net(skb);
    bool del_bulk = nlh->nlmsg_flags & NLM_F_BULK;
    nlattr *tb[NDA_MAX + 1];
    // Bulk requests are checked strictly against the policy. Single deletes keep the liberal parse
    // without one, so that old programs go on working, and their lengths are checked by hand
    // below.
    int err = del_bulk ? __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nda_policy, NL_VALIDATE_STRICT, extack)
                       : __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr, NL_VALIDATE_LIBERAL, extack);
    if (err < 0)
        return err;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    net_device *dev = fdb_request_dev(n, ndm, extack, &err);
    if (!dev)
        return err;
    // Both keep these values for a bulk delete. The bulk operations are not given them; they get
    // the whole message and read their filters from it.
    const u8 *addr = nullptr;
    u16 vid = 0;
    if (!del_bulk) {
        if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
            nl_set_err_msg(extack, "invalid address");
            return -EINVAL;
        }
        addr = static_cast<const u8 *>(nla_data(tb[NDA_LLADDR]));
        err = fdb_vid_parse(tb[NDA_VLAN], &vid, extack);
        if (err)
            return err;
    }
    if (dev->type != ARPHRD_ETHER) {
        nl_set_err_msg(extack, "FDB delete only supported for Ethernet devices");
        return -EINVAL;
    }

    // Returned when neither the bridge branch nor the device branch applies. A bridge success
    // replaces it with 0, and that is then the result if the self flag is not set.
    err = -EOPNOTSUPP;
    bool notified = false;
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && netif_is_bridge_port(dev)) {
        net_device *br_dev = netdev_master_upper_dev_get(dev);
        // One null pointer stands for both a missing bridge and a bridge without operations, so a
        // single test covers the two cases in each branch below.
        const net_device_ops *ops = br_dev ? br_dev->ops : nullptr;
        if (!del_bulk) {
            if (!ops || !ops->ndo_fdb_del)
                return -EOPNOTSUPP;
            err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid, &notified, extack);
        } else {
            if (!ops || !ops->ndo_fdb_del_bulk)
                return -EOPNOTSUPP;
            err = ops->ndo_fdb_del_bulk(nlh, dev, extack);
        }
        if (err)
            return err;
        ndm->ndm_flags &= u8(~NTF_MASTER);
    }
    if (ndm->ndm_flags & NTF_SELF) {
        const net_device_ops *ops = dev->ops;
        if (!del_bulk) {
            if (ops && ops->ndo_fdb_del)
                err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid, &notified, extack);
            else
                err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
        } else {
            // A master's success above says nothing about the device's own operation.
            err = ops && ops->ndo_fdb_del_bulk ? ops->ndo_fdb_del_bulk(nlh, dev, extack) : -EOPNOTSUPP;
        }
        if (err)
            return err;
        // A bulk delete has no single address to report, as addr is still null here, so it must
        // not reach rtnl_fdb_notify.
        if (!del_bulk && !notified)
            rtnl_fdb_notify(dev, addr, vid, RTM_DELNEIGH, ndm->ndm_state);
        ndm->ndm_flags &= u8(~NTF_SELF);
        return 0;
    }
    return err;
}

namespace {

// The checks of a get request, always strict: its header, its attributes (address, VLAN, the
// accepted 7 and the master index) and the device selection inputs.
int valid_fdb_get_strict(const nlmsghdr *nlh, nlattr **tb, u8 *ndm_flags, int *br_idx, int *brport_idx,
                         const u8 **addr, u16 *vid, netlink_extack *extack)
{
    // The length has to be checked before the header fields are read, since the parse call that
    // would also check it comes only later.
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ndmsg)))) {
        nl_set_err_msg(extack, "Invalid header for fdb get request");
        return -EINVAL;
    }
    const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
    // Fields that a get request does not use must be zero, so a caller that fills them is told so
    // instead of being silently ignored.
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        nl_set_err_msg(extack, "Invalid values in header for fdb get request");
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~(NTF_MASTER | NTF_SELF)) {
        nl_set_err_msg(extack, "Invalid flags in header for fdb get request");
        return -EINVAL;
    }
    // The policy guarantees four bytes for the master index and bounds the address. Only the exact
    // address length still has to be checked below.
    int err = __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nda_policy, NL_VALIDATE_STRICT, extack);
    if (err)
        return err;
    *ndm_flags = ndm->ndm_flags;
    *brport_idx = ndm->ndm_ifindex;
    // Output values are written only for attributes that are present. The caller therefore has to
    // preset them, as rtnl_fdb_get does with 0 and null.
    for (int i = 0; i <= NDA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NDA_MASTER:
            *br_idx = int(nla_get_u32(tb[i]));
            break;
        case NDA_LLADDR:
            if (nla_len(tb[i]) != ETH_ALEN) {
                nl_set_err_msg(extack, "Invalid address in fdb get request");
                return -EINVAL;
            }
            *addr = static_cast<const u8 *>(nla_data(tb[i]));
            break;
        case NDA_VLAN:
            err = fdb_vid_parse(tb[i], vid, extack);
            if (err)
                return err;
            break;
        // Accepted but not read here; the driver receives the attribute table and can look at it
        // there.
        case NDA_VNI:
            break;
        default:
            nl_set_err_msg(extack, "Unsupported attribute in fdb get request");
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

// Looks up one entry and sends the answer to the requester. The request names either a bridge by
// the master attribute or a device by the header index, never both. For a device, the flags decide
// whether its bridge or the device itself is asked.
int rtnl_fdb_get(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = request_net(in_skb);
    nlattr *tb[NDA_MAX + 1];
    u8 ndm_flags = 0;
    int br_idx = 0, brport_idx = 0;
    const u8 *addr = nullptr;
    u16 vid = 0;
    int err = valid_fdb_get_strict(nlh, tb, &ndm_flags, &br_idx, &brport_idx, &addr, &vid, extack);
    if (err < 0)
        return err;
    // The address is optional for the parser, so its absence shows only here, as the null that was
    // preset above.
    if (!addr) {
        nl_set_err_msg(extack, "Missing lookup address for fdb get request");
        return -EINVAL;
    }

    net_device *dev = nullptr, *br_dev = nullptr;
    const net_device_ops *ops = nullptr;
    if (brport_idx) {
        dev = __dev_get_by_index(n, brport_idx);
        if (!dev) {
            nl_set_err_msg(extack, "Unknown device ifindex");
            return -ENODEV;
        }
    }
    if (br_idx) {
        if (dev) {
            nl_set_err_msg(extack, "Master and device are mutually exclusive");
            return -EINVAL;
        }
        br_dev = __dev_get_by_index(n, br_idx);
        if (!br_dev) {
            nl_set_err_msg(extack, "Invalid master ifindex");
            return -EINVAL;
        }
        ops = br_dev->ops;
    }
    if (dev) {
        // The master is asked when no flag is set, and also when both are: with master and self
        // together, only the bridge answers.
        if (!ndm_flags || (ndm_flags & NTF_MASTER)) {
            if (!netif_is_bridge_port(dev)) {
                nl_set_err_msg(extack, "Device is not a bridge port");
                return -EINVAL;
            }
            br_dev = netdev_master_upper_dev_get(dev);
            if (!br_dev) {
                nl_set_err_msg(extack, "Master of device not found");
                return -EINVAL;
            }
            ops = br_dev->ops;
        } else {
            if (!(ndm_flags & NTF_SELF)) {
                nl_set_err_msg(extack, "Missing NTF_SELF");
                return -EINVAL;
            }
            ops = dev->ops;
        }
    }
    // Both indexes were 0. This test must come before the one on ops, or such a request would be
    // told that its device lacks the operation.
    if (!br_dev && !dev) {
        nl_set_err_msg(extack, "No device specified");
        return -ENODEV;
    }
    if (!ops || !ops->ndo_fdb_get) {
        nl_set_err_msg(extack, "Fdb get operation not supported by device");
        return -EOPNOTSUPP;
    }
    skbuff *skb = nlmsg_new(FDB_GET_REPLY_PAYLOAD, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // The driver that supplied ops must get its own device. When a port was named, dev still
    // points to the port here and is replaced by the bridge whose operation is called.
    if (br_dev)
        dev = br_dev;
    err = ops->ndo_fdb_get(skb, tb, dev, addr, vid, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, extack);
    // The buffer belongs to this function until it is sent, so it is freed here on failure. After
    // rtnl_unicast it must not be touched again.
    if (err) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
}

namespace {

// Checks a dump request from a program that asked for strict checking. Both outputs are written
// only when the request supplies them, except that *brport_idx takes the header index as soon as
// the parse succeeds. Zero in either means no filter.
int valid_fdb_dump_strict(const nlmsghdr *nlh, int *br_idx, int *brport_idx, netlink_extack *extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ndmsg)))) {
        nl_set_err_msg(extack, "Invalid header for fdb dump request");
        return -EINVAL;
    }
    const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_flags || ndm->ndm_type) {
        nl_set_err_msg(extack, "Invalid values in header for fdb dump request");
        return -EINVAL;
    }
    nlattr *tb[NDA_MAX + 1];
    // There is no policy in this call, so the types are known but not the lengths. That is why
    // both cases below test for four bytes before reading.
    int err = __nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr, NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE,
                            extack);
    if (err < 0)
        return err;
    *brport_idx = ndm->ndm_ifindex;
    for (int i = 0; i <= NDA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        // Handled after the header index was stored, so the attribute wins when a request carries
        // both.
        case NDA_IFINDEX:
            if (nla_len(tb[i]) != int(sizeof(u32))) {
                nl_set_err_msg(extack, "Invalid IFINDEX attribute in fdb dump request");
                return -EINVAL;
            }
            *brport_idx = int(nla_get_u32(tb[i]));
            break;
        case NDA_MASTER:
            if (nla_len(tb[i]) != int(sizeof(u32))) {
                nl_set_err_msg(extack, "Invalid MASTER attribute in fdb dump request");
                return -EINVAL;
            }
            *br_idx = int(nla_get_u32(tb[i]));
            break;
        default:
            nl_set_err_msg(extack, "Unsupported attribute in fdb dump request");
            return -EINVAL;
        }
    }
    return 0;
}

// Old programs send a neighbour header (and perhaps a master attribute) that filters nothing, or
// a link message whose index names the port and whose attribute 10 names the master.
int valid_fdb_dump_legacy(const nlmsghdr *nlh, int *br_idx, int *brport_idx, netlink_extack *extack)
{
    // Tells the two old formats apart by payload size alone. A neighbour header takes 12 bytes, or
    // 20 with one four-byte attribute. A link header takes 16, or 24 with the same attribute, so
    // those do not collide.
    int len = nlmsg_len(nlh);
    if (len == int(sizeof(ndmsg)) || len == int(sizeof(ndmsg)) + nla_attr_size(sizeof(u32)))
        return 0;
    nlattr *tb[IFLA_MAX + 1];
    if (__nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_LIBERAL, extack) < 0)
        return -EINVAL;
    if (tb[IFLA_MASTER])
        *br_idx = int(nla_get_u32(tb[IFLA_MASTER]));
    *brport_idx = static_cast<const ifinfomsg *>(nlmsg_data(nlh))->ifi_index;
    return 0;
}

} // namespace

// Fills one buffer per call and continues where the last call stopped. The position is a pair kept
// in cb->ctx: the device index and the number of the entry within that device. Bridge entries for
// a port and the device's own entries share that numbering.
int rtnl_fdb_dump(skbuff *skb, netlink_callback *cb)
{
    // In a dump skb is the reply being filled, so the namespace comes from its own socket. The
    // request is found in cb->skb.
    net *n = sock_net(skb->sk);
    auto *ctx = reinterpret_cast<ndo_fdb_dump_context *>(cb->ctx);
    int br_idx = 0, brport_idx = 0;
    int err = cb->strict_check ? valid_fdb_dump_strict(cb->nlh, &br_idx, &brport_idx, cb->extack)
                               : valid_fdb_dump_legacy(cb->nlh, &br_idx, &brport_idx, cb->extack);
    if (err < 0)
        return err;

    net_device *br_dev = nullptr;
    const net_device_ops *ops = nullptr, *cops = nullptr;
    if (br_idx) {
        br_dev = __dev_get_by_index(n, br_idx);
        if (!br_dev)
            return -ENODEV;
        ops = br_dev->ops;
    }

    int fidx = 0;
    // Found by index and not by list position, so a dump resumes correctly even if devices with
    // lower indexes came or went in between.
    unsigned long ifindex = ctx->ifindex;
    while (net_device *dev = static_cast<net_device *>(xa_find(&n->devices->dev_by_index, &ifindex, ~0ul, XA_PRESENT))) {
        // Stored before the device is worked on. When the buffer fills up, the jump to out leaves
        // this value in place and the next call returns to the same device.
        ctx->ifindex = ifindex;
        if (brport_idx && dev->ifindex != brport_idx)
            goto next;
        if (!br_idx) {
            // Each port is dumped with its own bridge's entries first.
            if (netif_is_bridge_port(dev)) {
                br_dev = netdev_master_upper_dev_get(dev);
                cops = br_dev ? br_dev->ops : nullptr;
            }
        } else {
            // The first test drops devices that are neither the named bridge nor a port. The
            // second drops ports of other bridges; its exception for bridge masters is what keeps
            // the named bridge itself, as that is not its own master.
            if (dev != br_dev && !netif_is_bridge_port(dev))
                goto next;
            if (br_dev != netdev_master_upper_dev_get(dev) && !netif_is_bridge_master(dev))
                goto next;
            cops = ops;
        }
        if (netif_is_bridge_port(dev) && br_dev && cops && cops->ndo_fdb_dump) {
            // Both dumps advance the same fidx. With ten bridge entries and four of the device, a
            // buffer that fills at number 12 resumes at the device's third entry. Errors other
            // than -EMSGSIZE do not stop the dump, so one failing driver does not hide the
            // remaining devices.
            err = cops->ndo_fdb_dump(skb, cb, br_dev, dev, &fidx);
            if (err == -EMSGSIZE)
                goto out;
        }
        if (dev->ops && dev->ops->ndo_fdb_dump)
            err = dev->ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
        else
            err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
        if (err == -EMSGSIZE)
            goto out;
        cops = nullptr;
        // The next device starts from its first entry.
        ctx->fdb_idx = 0;
        fidx = 0;
    next:
        ifindex++;
    }
    // Reached only when no device is left. The index is now past the last one, so the next call
    // finds nothing and returns a length of 0, which ends the dump.
    ctx->ifindex = ifindex;
out:
    // After a full buffer this is the number of the entry that did not fit; after a completed walk
    // it is 0.
    ctx->fdb_idx = unsigned(fidx);
    return int(skb->len);
}

// ---- bridge port settings ----------------------------------------------------------------------------

namespace {

// Pairs each one-byte port attribute with its bit in the flags and mask of
// ndo_dflt_bridge_getlink. A new port flag needs only a row here to be reported.
constexpr struct {
    u16 attr;
    u32 bit;
} brport_flag_attrs[] = {
    {IFLA_BRPORT_MODE, BR_HAIRPIN_MODE},        {IFLA_BRPORT_GUARD, BR_BPDU_GUARD},
    {IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE}, {IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK},
    {IFLA_BRPORT_LEARNING, BR_LEARNING},        {IFLA_BRPORT_LEARNING_SYNC, BR_LEARNING_SYNC},
    {IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD},      {IFLA_BRPORT_PROXYARP, BR_PROXYARP},
    {IFLA_BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD},  {IFLA_BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD},
};

// The size of a bridge link message as ndo_dflt_bridge_getlink writes it without port flags.
constexpr size_t bridge_nlmsg_size()
{
    // Worked through: 16 for the link header, 20 for the name, 36 for the address, 32 for four
    // u32, 8 for the u8, 8 for the nested header and 16 for two u16 make 136.
    return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
           4 * nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u8)) + nla_total_size(sizeof(nlattr)) +
           2 * nla_total_size(sizeof(u16));
}
// The 136 bytes of payload and the 16 of the netlink header give 152. The assertion makes a
// changed structure or constant show up at build time.
static_assert(NLMSG_ALIGN(NLMSG_HDRLEN + bridge_nlmsg_size()) == 152);

} // namespace

// Writes one complete link message for a driver's getlink operation. flags holds the port settings
// and mask says which of them the driver supports, so a setting outside the mask is left out
// instead of being reported as off. vlan_fill may be null. On any failure the whole message is
// removed.
int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask,
                            int (*vlan_fill)(skbuff *skb, net_device *dev, u32 filter_mask))
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(ifinfomsg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    ifm->ifi_family = PF_BRIDGE;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = netif_get_flags(dev);
    ifm->ifi_change = 0;

    net_device *br_dev = netdev_master_upper_dev_get(dev);
    // A device that is not running is reported as down, whatever state it last recorded.
    u8 operstate = netif_running(dev) ? u8(dev->operstate) : u8(IF_OPER_DOWN);
    int iflink = dev_get_iflink(dev);
    // Declared without a value ahead of the first goto, because C++ does not allow a jump over an
    // initialised variable to a label in the same scope.
    nlattr *br_afspec, *protinfo;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) || (br_dev && nla_put_u32(skb, IFLA_MASTER, u32(br_dev->ifindex))) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, u32(iflink))))
        goto nla_put_failure;

    // The nested attribute is opened without the nested flag in its type, which keeps the form
    // that existing readers of these messages know.
    br_afspec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
    if (!br_afspec)
        goto nla_put_failure;
    if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF)) {
        nla_nest_cancel(skb, br_afspec);
        goto nla_put_failure;
    }
    if (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
        nla_nest_cancel(skb, br_afspec);
        goto nla_put_failure;
    }
    // Runs while the nest is open, so what it adds lands inside the bridge attribute. Its error
    // code is passed on unchanged, unlike the other failures, which all become -EMSGSIZE.
    if (vlan_fill) {
        int err = vlan_fill(skb, dev, filter_mask);
        if (err) {
            nla_nest_cancel(skb, br_afspec);
            nlmsg_cancel(skb, nlh);
            return err;
        }
    }
    nla_nest_end(skb, br_afspec);

    protinfo = nla_nest_start_noflag(skb, IFLA_PROTINFO);
    if (!protinfo)
        goto nla_put_failure;
    // With mask 0 nothing is added and the nest stays empty, but it is still sent.
    for (const auto &f : brport_flag_attrs) {
        if ((mask & f.bit) && nla_put_u8(skb, f.attr, (flags & f.bit) ? 1 : 0)) {
            nla_nest_cancel(skb, protinfo);
            goto nla_put_failure;
        }
    }
    nla_nest_end(skb, protinfo);
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Sends the current bridge settings of a device to the link group. A device without the getlink
// operation counts as success, since there is nothing to announce. A failure is both returned and
// set on the listeners' sockets.
int rtnl_bridge_notify(net_device *dev)
{
    net *n = dev_net(dev);
    if (!dev->ops || !dev->ops->ndo_bridge_getlink)
        return 0;
    int err = -ENOMEM;
    skbuff *skb = nlmsg_new(bridge_nlmsg_size(), GFP_ATOMIC);
    if (skb) {
        err = dev->ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
        if (err >= 0) {
            // A device with nothing to report sends nothing.
            if (!skb->len) {
                kfree_skb(skb);
                return 0;
            }
            rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
            return 0;
        }
        // The buffer was sized in advance, so running out of room means that bridge_nlmsg_size no
        // longer covers what the driver writes. That is a programming error and worth a warning,
        // not a passing condition.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(n, RTNLGRP_LINK, err);
    return err;
}

namespace {

// Extracts the extended filter mask, the one attribute a bridge link dump uses. In strict mode all
// header fields tested below must be zero and any other attribute is an error; otherwise other
// attributes are ignored. *filter_mask is written only if the attribute is present.
int valid_bridge_getlink_req(const nlmsghdr *nlh, bool strict_check, u32 *filter_mask, netlink_extack *extack)
{
    nlattr *tb[IFLA_MAX + 1];
    int err;
    if (strict_check) {
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
            nl_set_err_msg(extack, "Invalid header for bridge link dump");
            return -EINVAL;
        }
        const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
            nl_set_err_msg(extack, "Invalid values in header for bridge link dump request");
            return -EINVAL;
        }
        err = __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy,
                            NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE, extack);
    } else {
        err = __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_LIBERAL, extack);
    }
    if (err < 0)
        return err;
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i == IFLA_EXT_MASK) {
            *filter_mask = nla_get_u32(tb[i]);
        } else if (strict_check) {
            nl_set_err_msg(extack, "Unsupported attribute in bridge link dump request");
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

// Dumps the bridge settings of all devices. The saved position counts answers and not devices: a
// port whose bridge and own driver both have the operation takes two numbers, so a dump can stop
// between the two and resume with the second.
int rtnl_bridge_getlink(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = sock_net(skb->sk);
    u32 portid = NETLINK_CB(cb->skb)->portid;
    u32 seq = nlh->nlmsg_seq;
    u32 filter_mask = 0;
    auto *ctx_idx = reinterpret_cast<long *>(cb->ctx);

    int err = valid_bridge_getlink_req(nlh, cb->strict_check, &filter_mask, cb->extack);
    // Without strict checking a malformed request is still served, with the filter mask at its
    // preset 0, so old programs get an unfiltered dump.
    if (err < 0 && cb->strict_check)
        return err;

    long idx = 0;
    err = 0;
    rcu_read_lock();
    for (net_device *dev : list_entries_rcu(&n->devices->dev_base_head, &net_device::dev_list)) {
        const net_device_ops *ops = dev->ops;
        net_device *br_dev = netdev_master_upper_dev_get(dev);
        // The bridge's view of its port comes before the port's own.
        if (br_dev && br_dev->ops && br_dev->ops->ndo_bridge_getlink) {
            if (idx >= *ctx_idx) {
                // The break comes before idx is advanced, so an answer that did not fit is asked
                // for again in the next call. -EOPNOTSUPP only means that this driver has nothing
                // for the device, and it still uses up its number.
                err = br_dev->ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0 && err != -EOPNOTSUPP)
                    break;
            }
            idx++;
        }
        if (ops && ops->ndo_bridge_getlink) {
            if (idx >= *ctx_idx) {
                err = ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0 && err != -EOPNOTSUPP)
                    break;
            }
            idx++;
        }
        // Clears a leftover -EOPNOTSUPP, which would otherwise be returned as the result if it
        // came from the last device and the buffer is empty.
        err = 0;
    }
    rcu_read_unlock();
    *ctx_idx = idx;
    // An error is held back while there are messages to deliver. The next call starts at the same
    // number with an empty buffer and returns the error then, if it is still there.
    if (err < 0 && !skb->len)
        return err;
    return int(skb->len);
}

namespace {

// The first flag word of attribute 26, or null; -EINVAL in *err when a flag or mode entry is too
// short (setlink checks them all, dellink stops at the first flag word).
nlattr *bridge_flags_attr(nlmsghdr *nlh, bool check_all, int *err)
{
    *err = 0;
    // Null here or at the end is no error by itself: the caller treats a missing flag word like 0,
    // so the request goes to the master.
    nlattr *br_af = nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                               IFLA_AF_SPEC);
    if (!br_af)
        return nullptr;
    nlattr *flags_attr = nullptr;
    nlattr *attr;
    int rem;
    nla_for_each_attr(attr, static_cast<nlattr *>(nla_data(br_af)), nla_len(br_af), rem)
    {
        int type = nla_type(attr);
        // Only the first flag word is taken. With check_all the walk goes on after it, because a
        // mode entry that is too short may still follow.
        if (type == IFLA_BRIDGE_FLAGS && !flags_attr) {
            if (nla_len(attr) < int(sizeof(u16))) {
                *err = -EINVAL;
                return nullptr;
            }
            flags_attr = attr;
            if (!check_all)
                break;
        }
        if (check_all && type == IFLA_BRIDGE_MODE && nla_len(attr) < int(sizeof(u16))) {
            *err = -EINVAL;
            return nullptr;
        }
    }
    return flags_attr;
}

// The header checks and the device of a bridge setlink or dellink request.
net_device *bridge_link_dev(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack, int *err)
{
    // These requests are not run through the parser, so the length test must come before the
    // header is read.
    if (nlmsg_len(nlh) < int(sizeof(ifinfomsg))) {
        *err = -EINVAL;
        return nullptr;
    }
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    if (ifm->ifi_family != PF_BRIDGE) {
        *err = -EPFNOSUPPORT;
        return nullptr;
    }
    net_device *dev = __dev_get_by_index(request_net(skb), ifm->ifi_index);
    if (!dev) {
        nl_set_err_msg(extack, "unknown ifindex");
        *err = -ENODEV;
    }
    return dev;
}

} // namespace

namespace {

// A bridge port operation of a driver: -EOPNOTSUPP when the driver has none.
using bridge_link_op = int (*)(const net_device_ops &ops, net_device *dev, nlmsghdr *nlh, u16 flags,
                               netlink_extack *extack);

// Bridge setlink and dellink: the master's operation when the flag word is absent or 0 or has
// the master flag, then the device's own with the self flag (announced on group 1 once made: a
// failed event is the listeners' to hear, not the requester's).  What was not done stays in the
// request's flag word.  check_all: every flag and mode entry is checked, not only the first flag
// word.
int rtnl_bridge_link_request(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack, bool check_all, bridge_link_op op)
{
    int err;
    // The device and the flag word are settled before any driver is called, so a malformed request
    // changes nothing.
    net_device *dev = bridge_link_dev(skb, nlh, extack, &err);
    if (!dev)
        return err;
    nlattr *flags_attr = bridge_flags_attr(nlh, check_all, &err);
    if (err)
        return err;
    u16 flags = flags_attr ? nla_get_u16(flags_attr) : 0;

    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev)
            return -EOPNOTSUPP;
        // The bridge's function is called with the port as its device. An error returns at once,
        // so the device's own operation is not tried and the request's flag word stays as it was
        // sent.
        err = op(netdev_ops_of(br_dev), dev, nlh, flags, extack);
        if (err)
            return err;
        flags &= u16(~BRIDGE_FLAGS_MASTER);
    } else {
        err = -EOPNOTSUPP;
    }
    // Not reached with a set bit when the flag word was absent or 0, so a request without flags
    // touches only the master.
    if (flags & BRIDGE_FLAGS_SELF) {
        err = op(netdev_ops_of(dev), dev, nlh, flags, extack);
        if (!err) {
            flags &= u16(~BRIDGE_FLAGS_SELF);
            rtnl_bridge_notify(dev);
        }
    }
    // The flag word is written back even if the device's own operation failed. With both flags
    // set, a master success and a device failure leave just the self flag in the request, next to
    // the error returned.
    if (flags_attr)
        memcpy(nla_data(flags_attr), &flags, sizeof(flags));
    return err;
}

} // namespace

namespace {

// Adapts the driver's setlink to the common signature, which lets rtnl_bridge_link_request serve
// both requests. A missing operation becomes an error here, so the caller needs no test of its
// own.
int bridge_setlink_op(const net_device_ops &ops, net_device *dev, nlmsghdr *nlh, u16 flags, netlink_extack *extack)
{
    return ops.ndo_bridge_setlink ? ops.ndo_bridge_setlink(dev, nlh, flags, extack) : -EOPNOTSUPP;
}

int bridge_dellink_op(const net_device_ops &ops, net_device *dev, nlmsghdr *nlh, u16 flags, netlink_extack *)
{
    return ops.ndo_bridge_dellink ? ops.ndo_bridge_dellink(dev, nlh, flags) : -EOPNOTSUPP;
}

} // namespace

int rtnl_bridge_setlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    return rtnl_bridge_link_request(skb, nlh, extack, true, bridge_setlink_op);
}

int rtnl_bridge_dellink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    return rtnl_bridge_link_request(skb, nlh, extack, false, bridge_dellink_op);
}

// ---- multicast-database requests ---------------------------------------------------------------------

namespace {

const br_mdb_entry *mdb_entry_of(const nlattr *attr, netlink_extack *extack)
{
    // The length must match exactly, so the cast below covers the whole structure. The validators
    // go through here first and may read any field afterwards.
    if (nla_len(attr) != int(sizeof(br_mdb_entry))) {
        nl_set_err_msg_attr(extack, attr, "Invalid attribute length");
        return nullptr;
    }
    return static_cast<const br_mdb_entry *>(nla_data(attr));
}

// 224.0.0.0/24, the local network control block.
bool ipv4_local_multicast(u32 host_order) { return (host_order & 0xffffff00u) == 0xe0000000u; }
bool ipv4_multicast(u32 host_order) { return (host_order & 0xf0000000u) == 0xe0000000u; }

// Checks the entry of an add or a single delete. It is called from the parser through mdba_policy,
// so a driver never sees an entry that failed. The protocol field decides how the address union is
// read: IPv4, IPv6, or a MAC address when it is 0.
int rtnl_validate_mdb_entry(const nlattr *attr, netlink_extack *extack)
{
    const br_mdb_entry *entry = mdb_entry_of(attr, extack);
    if (!entry)
        return -EINVAL;
    if (entry->ifindex == 0) {
        nl_set_err_msg(extack, "Zero entry ifindex is not allowed");
        return -EINVAL;
    }
    u16 proto = be16_to_cpu(be16{entry->addr.proto});
    if (proto == ETH_P_IP) {
        u32 group = be32_to_cpu(be32{entry->addr.u.ip4});
        if (ipv4_local_multicast(group)) {
            nl_set_err_msg(extack, "IPv4 entry group address is local multicast");
            return -EINVAL;
        }
        if (!ipv4_multicast(group) && group != 0) {
            nl_set_err_msg(extack, "IPv4 entry group address is not multicast or 0.0.0.0");
            return -EINVAL;
        }
    } else if (proto == ETH_P_IPV6) {
        static constexpr u8 ll_all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // Compares all 16 bytes with ff02::1, so other link-local groups are not caught by this
        // test.
        if (!memcmp(entry->addr.u.ip6, ll_all_nodes, sizeof(ll_all_nodes))) {
            nl_set_err_msg(extack, "IPv6 entry group address is link-local all nodes");
            return -EINVAL;
        }
    } else if (proto == 0) {
        if (!is_multicast_ether_addr(entry->addr.u.mac_addr)) {
            nl_set_err_msg(extack, "L2 entry group is not multicast");
            return -EINVAL;
        }
    } else {
        nl_set_err_msg(extack, "Unknown entry protocol");
        return -EINVAL;
    }
    if (entry->state != MDB_PERMANENT && entry->state != MDB_TEMPORARY) {
        nl_set_err_msg(extack, "Unknown entry state");
        return -EINVAL;
    }
    // Only the upper end is checked. A VLAN id of 0 is accepted here, unlike in the
    // forwarding-database attribute.
    if (entry->vid >= VLAN_VID_MASK) {
        nl_set_err_msg(extack, "Invalid entry VLAN id");
        return -EINVAL;
    }
    return 0;
}

// For a lookup the entry is only a key of group address and VLAN id. Index, state and flags are
// results of the lookup and must be zero in the request; the device comes from the message header.
int rtnl_validate_mdb_entry_get(const nlattr *attr, netlink_extack *extack)
{
    const br_mdb_entry *entry = mdb_entry_of(attr, extack);
    if (!entry)
        return -EINVAL;
    if (entry->ifindex) {
        nl_set_err_msg(extack, "Entry ifindex cannot be specified");
        return -EINVAL;
    }
    if (entry->state) {
        nl_set_err_msg(extack, "Entry state cannot be specified");
        return -EINVAL;
    }
    if (entry->flags) {
        nl_set_err_msg(extack, "Entry flags cannot be specified");
        return -EINVAL;
    }
    if (entry->vid >= VLAN_VID_MASK) {
        nl_set_err_msg(extack, "Invalid entry VLAN id");
        return -EINVAL;
    }
    u16 proto = be16_to_cpu(be16{entry->addr.proto});
    if (proto != ETH_P_IP && proto != ETH_P_IPV6 && proto != 0) {
        nl_set_err_msg(extack, "Unknown entry protocol");
        return -EINVAL;
    }
    return 0;
}

// For a bulk delete the entry acts as a filter and not as a key, so it must not name a group. The
// state still has to be one of the two known values. The entry's ifindex is not checked here, so 0
// is accepted.
int rtnl_validate_mdb_entry_del_bulk(const nlattr *attr, netlink_extack *extack)
{
    const br_mdb_entry *entry = mdb_entry_of(attr, extack);
    if (!entry)
        return -EINVAL;
    if (entry->state != MDB_PERMANENT && entry->state != MDB_TEMPORARY) {
        nl_set_err_msg(extack, "Unknown entry state");
        return -EINVAL;
    }
    if (entry->flags) {
        nl_set_err_msg(extack, "Entry flags cannot be set");
        return -EINVAL;
    }
    if (entry->vid >= VLAN_VID_MASK) {
        nl_set_err_msg(extack, "Invalid entry VLAN id");
        return -EINVAL;
    }
    // memchr_inv returns the first byte that differs from 0, or null if there is none. This covers
    // the whole address structure including its protocol field.
    if (memchr_inv(&entry->addr, 0, sizeof(entry->addr))) {
        nl_set_err_msg(extack, "Entry address cannot be set");
        return -EINVAL;
    }
    return 0;
}

// The rows are placed by position, so their order must follow the attribute numbers: unused 0,
// then the entry, then the nested attributes. The same holds for the two tables below, which
// differ only in the validator of the entry.
constexpr nla_policy mdba_policy[MDBA_SET_ENTRY_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_VALIDATE_FN(NLA_BINARY, rtnl_validate_mdb_entry),
    NLA_POLICY(NLA_NESTED),
};

constexpr nla_policy mdba_del_bulk_policy[MDBA_SET_ENTRY_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_VALIDATE_FN(NLA_BINARY, rtnl_validate_mdb_entry_del_bulk),
    NLA_POLICY(NLA_NESTED),
};

constexpr nla_policy mdba_get_policy[MDBA_GET_ENTRY_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY_VALIDATE_FN(NLA_BINARY, rtnl_validate_mdb_entry_get),
    NLA_POLICY(NLA_NESTED),
};

// The device of an MDB request (its index checked), or null with the error in *err.
net_device *mdb_dev(skbuff *skb, const nlmsghdr *nlh, netlink_extack *extack, int *err)
{
    const auto *bpm = static_cast<const br_port_msg *>(nlmsg_data(nlh));
    if (!bpm->ifindex) {
        nl_set_err_msg(extack, "Invalid ifindex");
        *err = -EINVAL;
        return nullptr;
    }
    // The index is looked up in the sender's namespace. As with the forwarding database, no
    // reference is taken and RTNL keeps the device alive.
    net_device *dev = __dev_get_by_index(request_net(skb), int(bpm->ifindex));
    if (!dev) {
        nl_set_err_msg(extack, "Device doesn't exist");
        *err = -ENODEV;
    }
    return dev;
}

// Reports a missing attribute in two ways, by its number for programs and as text for people. It
// returns true when the caller must stop.
bool mdb_entry_missing(netlink_extack *extack, nlattr **tb, u16 type, const char *msg)
{
    if (tb[type])
        return false;
    nl_set_err_attr_missing(extack, nullptr, type);
    nl_set_err_msg(extack, msg);
    return true;
}

} // namespace

// The parser has already run the entry validator when the device is looked up, so a bad entry is
// reported before an unknown device. A driver is called only with an entry that is present and
// valid.
int rtnl_mdb_add(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    nlattr *tb[MDBA_SET_ENTRY_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(br_port_msg), tb, MDBA_SET_ENTRY_MAX, mdba_policy, NL_VALIDATE_STRICT,
                            extack);
    if (err)
        return err;
    net_device *dev = mdb_dev(skb, nlh, extack, &err);
    if (!dev)
        return err;
    if (mdb_entry_missing(extack, tb, MDBA_SET_ENTRY, "Missing MDBA_SET_ENTRY attribute"))
        return -EINVAL;
    if (!dev->ops || !dev->ops->ndo_mdb_add) {
        nl_set_err_msg(extack, "Device does not support MDB operations");
        return -EOPNOTSUPP;
    }
    return dev->ops->ndo_mdb_add(dev, tb, nlh->nlmsg_flags, extack);
}

// A bulk delete uses its own policy because its entry follows opposite rules: the address that a
// single delete needs is forbidden there. The single form keeps the liberal parse for old
// programs.
int rtnl_mdb_del(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    bool del_bulk = nlh->nlmsg_flags & NLM_F_BULK;
    nlattr *tb[MDBA_SET_ENTRY_MAX + 1];
    int err = del_bulk ? __nlmsg_parse(nlh, sizeof(br_port_msg), tb, MDBA_SET_ENTRY_MAX, mdba_del_bulk_policy,
                                       NL_VALIDATE_STRICT, extack)
                       : __nlmsg_parse(nlh, sizeof(br_port_msg), tb, MDBA_SET_ENTRY_MAX, mdba_policy,
                                       NL_VALIDATE_LIBERAL, extack);
    if (err)
        return err;
    net_device *dev = mdb_dev(skb, nlh, extack, &err);
    if (!dev)
        return err;
    if (mdb_entry_missing(extack, tb, MDBA_SET_ENTRY, "Missing MDBA_SET_ENTRY attribute"))
        return -EINVAL;
    if (del_bulk) {
        if (!dev->ops || !dev->ops->ndo_mdb_del_bulk) {
            nl_set_err_msg(extack, "Device does not support MDB bulk deletion");
            return -EOPNOTSUPP;
        }
        return dev->ops->ndo_mdb_del_bulk(dev, tb, extack);
    }
    if (!dev->ops || !dev->ops->ndo_mdb_del) {
        nl_set_err_msg(extack, "Device does not support MDB operations");
        return -EOPNOTSUPP;
    }
    return dev->ops->ndo_mdb_del(dev, tb, extack);
}

// Unlike rtnl_fdb_get, this allocates no reply. The driver gets the requester's port id and
// sequence number and has to answer by itself.
int rtnl_mdb_get(skbuff *in_skb, nlmsghdr *nlh, netlink_extack *extack)
{
    nlattr *tb[MDBA_GET_ENTRY_MAX + 1];
    int err = __nlmsg_parse(nlh, sizeof(br_port_msg), tb, MDBA_GET_ENTRY_MAX, mdba_get_policy, NL_VALIDATE_STRICT,
                            extack);
    if (err)
        return err;
    net_device *dev = mdb_dev(in_skb, nlh, extack, &err);
    if (!dev)
        return err;
    if (mdb_entry_missing(extack, tb, MDBA_GET_ENTRY, "Missing MDBA_GET_ENTRY attribute"))
        return -EINVAL;
    if (!dev->ops || !dev->ops->ndo_mdb_get) {
        nl_set_err_msg(extack, "Device does not support MDB operations");
        return -EOPNOTSUPP;
    }
    return dev->ops->ndo_mdb_get(dev, tb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, extack);
}

int rtnl_mdb_dump(skbuff *skb, netlink_callback *cb)
{
    static_assert(sizeof(rtnl_mdb_dump_ctx) <= sizeof(netlink_callback::ctx));
    // This structure lies in the same cb->ctx bytes that the driver's dump uses for its own
    // position, which is why the index is handled through local variables below.
    auto *ctx = reinterpret_cast<rtnl_mdb_dump_ctx *>(cb->ctx);
    net *n = sock_net(skb->sk);
    if (cb->strict_check) {
        const nlmsghdr *nlh = cb->nlh;
        if (nlmsg_len(nlh) < int(sizeof(br_port_msg))) {
            nl_set_err_msg(cb->extack, "Invalid header for mdb dump request");
            return -EINVAL;
        }
        // Strict requests may carry nothing after the header, not even an attribute, and the index
        // must be 0, because this dump has no filters.
        if (nlmsg_attrlen(nlh, sizeof(br_port_msg))) {
            nl_set_err_msg(cb->extack, "Invalid data after header in mdb dump request");
            return -EINVAL;
        }
        if (static_cast<const br_port_msg *>(nlmsg_data(nlh))->ifindex) {
            nl_set_err_msg(cb->extack, "Filtering by device index is not supported for mdb dump request");
            return -EINVAL;
        }
    }
    // Copied before the loop, since the memset below also wipes ctx->idx.
    long s_idx = ctx->idx;
    long idx = 0;
    for (net_device *dev : list_entries(&n->devices->dev_base_head, &net_device::dev_list)) {
        if (idx >= s_idx && dev->ops && dev->ops->ndo_mdb_dump) {
            int err = dev->ops->ndo_mdb_dump(dev, skb, cb);
            // The break leaves the driver's position in cb->ctx untouched and idx on this device,
            // so the next call re-enters the same driver where it stopped. Any other error is
            // ignored and the walk goes on to the next device.
            if (err == -EMSGSIZE)
                break;
            // The driver's position belongs to the device it finished.
            memset(cb->ctx, 0, sizeof(cb->ctx));
            // The sequence values are cleared along with the position, so one device's value is
            // not compared with that of the next.
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        idx++;
    }
    // Written after the loop in both cases: it restores the index that a memset wiped, and it
    // records the device to return to or the end of the list.
    ctx->idx = idx;
    return int(skb->len);
}

// ---- registration ------------------------------------------------------------------------------------

namespace {

// Ties each message type to its handler. Link messages have no single get here, only a dump. The
// two delete rows with the bulk flag belong to the handlers that test NLM_F_BULK; a handler that
// learns bulk deletion needs the flag in its row too.
constexpr rtnl_msg_handler rtnl_bridge_msg_handlers[] = {
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_NEWNEIGH, .doit = rtnl_fdb_add, .dumpit = nullptr,
     .flags = 0},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_DELNEIGH, .doit = rtnl_fdb_del, .dumpit = nullptr,
     .flags = RTNL_FLAG_BULK_DEL_SUPPORTED},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_GETNEIGH, .doit = rtnl_fdb_get,
     .dumpit = rtnl_fdb_dump, .flags = 0},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_GETLINK, .doit = nullptr,
     .dumpit = rtnl_bridge_getlink, .flags = 0},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_DELLINK, .doit = rtnl_bridge_dellink,
     .dumpit = nullptr, .flags = 0},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_SETLINK, .doit = rtnl_bridge_setlink,
     .dumpit = nullptr, .flags = 0},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_NEWMDB, .doit = rtnl_mdb_add, .dumpit = nullptr,
     .flags = 0},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_DELMDB, .doit = rtnl_mdb_del, .dumpit = nullptr,
     .flags = RTNL_FLAG_BULK_DEL_SUPPORTED},
    {.owner = nullptr, .protocol = PF_BRIDGE, .msgtype = RTM_GETMDB, .doit = rtnl_mdb_get, .dumpit = rtnl_mdb_dump,
     .flags = 0},
};

} // namespace

// Registers the whole table in one call. The rows have no owning module, as their owner is null.
void rtnl_bridge_init() { rtnl_register_many(rtnl_bridge_msg_handlers); }

} // namespace vorel
