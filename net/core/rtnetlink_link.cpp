// Link messages: the one writer of the message that describes a network device (the answer to
// a get request, each entry of a link dump and each link event multicast to group 1), the upper
// bound on its size that every buffer for it is allocated from, the get and dump handlers of
// type 18 and the device-chain events that become messages.  Attributes are written in a fixed
// order; 64-bit values go unaligned, so no padding attribute is ever written.  Filling runs
// under RTNL.
#include <uapi/vorel/if_link.h>
#include <vorel/bpf_net.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/if_link.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/netdevice.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/rcupdate.h>
#include <vorel/rtnetlink.h>
#include <vorel/sch_generic.h>
#include <vorel/sock.h>
#include <vorel/srcu.h>
#include <vorel/string.h>

namespace vorel {

// ---- the request policies ----------------------------------------------------------------------

// Inside attribute 18: the kind, its data, the master's kind, the data for the master's kind.
constexpr nla_policy ifla_info_policy_data[IFLA_INFO_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_STRING), NLA_POLICY(NLA_NESTED),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_STRING), NLA_POLICY(NLA_NESTED),
};
// ifla_policy_build() takes the array itself, since it needs it at compile time; run-time parsing,
// as in linkinfo_to_kind_ops(), goes through this pointer.
const nla_policy *const ifla_info_policy = ifla_info_policy_data;

// A port's items (inside 25 and each entry of 24).
constexpr nla_policy ifla_port_policy_data[IFLA_PORT_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC),         NLA_POLICY(NLA_U32),        NLA_POLICY(NLA_STRING, 40),
    NLA_POLICY(NLA_BINARY, 8),      NLA_POLICY(NLA_BINARY, 16), NLA_POLICY(NLA_STRING, 16),
    NLA_POLICY(NLA_U8),             NLA_POLICY(NLA_U16),
};

constexpr nla_policy ifla_proto_down_reason_policy_data[IFLA_PROTO_DOWN_REASON_MAX + 1] = {
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32), NLA_POLICY(NLA_U32)};

// The attach mode and the program id are answers, never requests.
constexpr nla_policy ifla_xdp_policy_data[IFLA_XDP_MAX + 1] = {
    NLA_POLICY_STRICT_FROM(IFLA_XDP_EXPECTED_FD), NLA_POLICY(NLA_S32), NLA_POLICY_REJECT(),
    NLA_POLICY(NLA_U32), NLA_POLICY_REJECT(), NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_UNSPEC),
    NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_S32),
};

const nla_policy *const ifla_port_policy = ifla_port_policy_data;
const nla_policy *const ifla_proto_down_reason_policy = ifla_proto_down_reason_policy_data;
const nla_policy *const ifla_xdp_policy = ifla_xdp_policy_data;

namespace {

// A function cannot return a bare array, so the table is wrapped in a struct that
// ifla_policy_build() can fill and return by value.
struct ifla_policy_table {
    nla_policy p[IFLA_MAX + 1];
};

// Entries are assigned by attribute number rather than listed in order, so types that share a rule
// can share a line and a new type cannot shift its neighbours. Running it in a constant expression
// means an index beyond IFLA_MAX does not compile.
constexpr ifla_policy_table ifla_policy_build()
{
    // The empty initialiser zeroes the whole table, so a type that gets no line below keeps a zero
    // entry.
    ifla_policy_table t = {};
    nla_policy *p = t.p;
    // The newest types are checked strictly whatever the request asks.
    p[0] = NLA_POLICY_STRICT_FROM(IFLA_DPLL_PIN);
    p[IFLA_ADDRESS] = p[IFLA_BROADCAST] = NLA_POLICY(NLA_BINARY, MAX_ADDR_LEN);
    // One byte of IFNAMSIZ is kept for the terminator: with a size of 16, the longest accepted
    // name has 15 characters.
    p[IFLA_IFNAME] = NLA_POLICY(NLA_STRING, IFNAMSIZ - 1);
    p[IFLA_MTU] = p[IFLA_LINK] = p[IFLA_MASTER] = p[IFLA_TXQLEN] = p[IFLA_WEIGHT] = NLA_POLICY(NLA_U32);
    p[IFLA_MAP] = NLA_POLICY(NLA_UNSPEC, sizeof(rtnl_link_ifmap));
    p[IFLA_OPERSTATE] = p[IFLA_LINKMODE] = p[IFLA_CARRIER] = p[IFLA_PROTO_DOWN] = NLA_POLICY(NLA_U8);
    // Naming the inner table and its highest type lets the outer parse check the items inside the
    // nest as well. The entries on line of IFLA_VFINFO_LIST, which are plain NLA_NESTED, leave
    // their contents to whoever opens them.
    p[IFLA_LINKINFO] = NLA_POLICY_NESTED(ifla_info_policy_data, IFLA_INFO_MAX);
    p[IFLA_NET_NS_PID] = p[IFLA_NET_NS_FD] = p[IFLA_EXT_MASK] = p[IFLA_GROUP] = NLA_POLICY(NLA_U32);
    p[IFLA_IFALIAS] = NLA_POLICY(NLA_BINARY, NETDEV_ALIAS_MAX);
    p[IFLA_VFINFO_LIST] = p[IFLA_VF_PORTS] = p[IFLA_AF_SPEC] = p[IFLA_PROP_LIST] = NLA_POLICY(NLA_NESTED);
    p[IFLA_PORT_SELF] = NLA_POLICY_NESTED(ifla_port_policy_data, IFLA_PORT_MAX);
    p[IFLA_PROMISCUITY] = p[IFLA_NUM_TX_QUEUES] = p[IFLA_NUM_RX_QUEUES] = NLA_POLICY(NLA_U32);
    p[IFLA_PHYS_PORT_ID] = p[IFLA_PHYS_SWITCH_ID] = NLA_POLICY(NLA_BINARY, MAX_PHYS_ITEM_ID_LEN);
    p[IFLA_CARRIER_CHANGES] = p[IFLA_CARRIER_UP_COUNT] = p[IFLA_CARRIER_DOWN_COUNT] = NLA_POLICY(NLA_U32);
    p[IFLA_MIN_MTU] = p[IFLA_MAX_MTU] = p[IFLA_EVENT] = p[IFLA_GSO_MAX_SEGS] = NLA_POLICY(NLA_U32);
    p[IFLA_LINK_NETNSID] = p[IFLA_TARGET_NETNSID] = NLA_POLICY(NLA_S32);
    // Values below the minimum are refused while parsing: 288 fails, 289 passes. The two
    // receive-side limits further down carry no minimum.
    p[IFLA_GSO_MAX_SIZE] = p[IFLA_GSO_IPV4_MAX_SIZE] = NLA_POLICY_MIN(NLA_U32, 289);
    p[IFLA_XDP] = NLA_POLICY_NESTED(ifla_xdp_policy_data, IFLA_XDP_MAX);
    // Indexes start at 1, so zero and negative values are refused here. That keeps 0 free to mean
    // "no new index", which is how rtnl_fill_ifinfo() reads its new_ifindex argument.
    p[IFLA_NEW_IFINDEX] = NLA_POLICY_MIN(NLA_S32, 1);
    p[IFLA_ALT_IFNAME] = NLA_POLICY(NLA_STRING, ALTIFNAMSIZ - 1);
    // What only answers carry.
    p[IFLA_PERM_ADDRESS] = p[IFLA_TSO_MAX_SIZE] = p[IFLA_TSO_MAX_SEGS] = p[IFLA_ALLMULTI] = NLA_POLICY_REJECT();
    p[IFLA_NETNS_IMMUTABLE] = p[IFLA_HEADROOM] = p[IFLA_TAILROOM] = NLA_POLICY_REJECT();
    p[IFLA_PROTO_DOWN_REASON] = NLA_POLICY_NESTED(ifla_proto_down_reason_policy_data, IFLA_PROTO_DOWN_REASON_MAX);
    p[IFLA_PARENT_DEV_NAME] = NLA_POLICY(NLA_NUL_STRING);
    p[IFLA_GRO_MAX_SIZE] = p[IFLA_GRO_IPV4_MAX_SIZE] = NLA_POLICY(NLA_U32);
    return t;
}

// The table is a compile-time constant, so it is ready before any initialiser runs and there is no
// set-up call to order.
constexpr ifla_policy_table ifla_policy_data = ifla_policy_build();

} // namespace

// Valid indexes run from 0 to IFLA_MAX, and that is the highest type the parse calls in this file
// pass together with this pointer.
const nla_policy *const ifla_policy = ifla_policy_data.p;

// ---- the size estimate ---------------------------------------------------------------------------

namespace {

// Rounds up to the four-byte boundary attributes are laid out on: 5 gives 8, and 8 stays 8.
constexpr size_t rtnl_align(size_t x) { return (x + 3) & ~size_t(3); }

// A device without a parent has no functions. The same count sizes the buffer in if_nlmsg_size()
// and drives the loops in rtnl_vf_info_fill() and rtnl_port_fill(), so the three must go on using
// this one helper.
int rtnl_num_vf(const net_device *dev) { return dev->dev.parent ? dev_num_vf(dev->dev.parent) : 0; }

// The operation is named by a pointer to member, so one test covers both a device without an
// operations table and a table without that entry.
bool rtnl_has_op(const net_device *dev, auto net_device_ops::*slot) { return dev->ops && dev->ops->*slot; }

// Estimates attribute 18 in the order rtnl_link_fill() writes it: kind, statistics, data, then the
// master's kind and its data. The lengths come from the kind's own size callbacks, so a kind whose
// fill callback starts to write more must raise its size callback too.
size_t rtnl_link_kind_size(const net_device *dev)
{
    const link_kind_ops *ops = dev->rtnl_link_ops;
    if (!ops)
        return 0;
    // Four bytes of attribute header, the text and its terminator, then rounding: "vlan" gives 4 +
    // 5 = 9, which becomes 12.
    size_t size = rtnl_align(strlen(ops->kind) + 5);
    size += ops->get_size ? 16 + ops->get_size(dev) : 8;
    if (ops->get_xstats_size)
        size += rtnl_align(ops->get_xstats_size(dev) + 4);
    // The master may change without the read section, and its pointer is not used after the
    // unlock. The size callback of the master's kind therefore runs inside the section and must
    // not sleep. The cast is needed because the lookup takes a non-const device.
    rcu_read_lock();
    net_device *master = netdev_master_upper_dev_get_rcu(const_cast<net_device *>(dev));
    if (master && master->rtnl_link_ops) {
        const link_kind_ops *mops = master->rtnl_link_ops;
        size += rtnl_align(strlen(mops->kind) + 5);
        if (mops->get_slave_size)
            size += 8 + mops->get_slave_size(master, dev);
    }
    rcu_read_unlock();
    return size;
}

// Counts families by their size callback, whereas rtnl_fill_link_af() picks them by their fill
// callback. A family that fills must therefore also offer a size, or its bytes are missing from
// this sum. The leading 8 is for the outer nest, the 8 per family for that family's nest.
size_t rtnl_link_af_size(const net_device *dev, u32 ext_filter_mask)
{
    size_t size = 8;
    rcu_read_lock();
    for (rtnl_af_ops *af : list_entries_rcu(&rtnl_af_ops_list, &rtnl_af_ops::list))
        if (af->get_link_af_size)
            size += 8 + af->get_link_af_size(dev, ext_filter_mask);
    rcu_read_unlock();
    return size;
}

// Both names are strings, counted as header, text, terminator and rounding: a parent called
// "0000:00:1f.6" takes 12 + 5 = 17, so 20 bytes, and the bus name "pci" takes exactly 8. The
// conditions are those under which rtnl_fill_ifinfo() writes the two attributes.
size_t rtnl_parent_names_size(const net_device *dev)
{
    const device *parent = dev->dev.parent;
    if (!parent)
        return 0;
    size_t size = rtnl_align(strlen(dev_name(parent)) + 5);
    if (parent->bus)
        size += rtnl_align(strlen(parent->bus->name) + 5);
    return size;
}

} // namespace

// Assumes the longest possible name instead of measuring: 4 bytes of header plus 128 for name and
// terminator make 132, and the nest header adds 4. Two names give 268. Without alternative names
// the result is 0, matching rtnl_fill_prop_list(), which then writes no nest.
size_t rtnl_prop_list_size(const net_device *dev)
{
    if (!dev->name_node)
        return 0;
    size_t names = 0;
    // The node the device points at is the list head and is skipped by the walk, so the primary
    // name is not counted. The cast to void merely marks the loop variable as used.
    for (netdev_name_node *alt : list_entries(&dev->name_node->list, &netdev_name_node::list))
        (void)alt, names++;
    return names ? 132 * names + 4 : 0;
}

// Has to be called with the same filter mask that rtnl_fill_ifinfo() gets afterwards, because the
// mask decides which parts are counted. The device must not gain names, functions or a new master
// between the two calls, or the message may outgrow the buffer.
size_t if_nlmsg_size(const net_device *dev, u32 ext_filter_mask)
{
    bool vf = ext_filter_mask & RTEXT_FILTER_VF;
    bool stats = !(ext_filter_mask & RTEXT_FILTER_SKIP_STATS);
    bool parent = dev->dev.parent;
    size_t n = size_t(rtnl_num_vf(dev));
    // The share that does not depend on the device. Whatever the terms below do not count has to
    // fit in it, so a new attribute in rtnl_fill_ifinfo() needs either a larger constant or a term
    // of its own.
    size_t size = 872;
    if (vf)
        size += 4;
    if (parent && vf) {
        // The 4 is the list's header and 196 one function's entry without counters. Counters add
        // 100: a 4-byte nest header and eight 64-bit values of 12 bytes each. The two GUID records
        // add 20 bytes each. Three functions with counters but no GUIDs need 4 + 588 + 300 = 892.
        size += 4 + 196 * n;
        if (stats)
            size += 100 * n;
        if (rtnl_has_op(dev, &net_device_ops::ndo_get_vf_guid))
            size += 40 * n;
    }
    // One port description is estimated at 116 bytes. The device's own is counted even with no
    // functions; with functions, 124 is that 116 plus 8 for the outer list, so two functions give
    // 232 + 124 = 356.
    if (rtnl_has_op(dev, &net_device_ops::ndo_get_vf_port) && parent && vf)
        size += n ? 116 * n + 124 : 116;
    size += rtnl_link_kind_size(dev);
    size += rtnl_link_af_size(dev, ext_filter_mask);
    size += rtnl_prop_list_size(dev);
    size += rtnl_parent_names_size(dev);
    // The 304 bytes between the two values are the two counter attributes of rtnl_fill_stats():
    // 100 for the 24 narrow counters with their header and 204 for the full set. The remaining 16
    // are counted either way.
    size += stats ? 320 : 16;
    return size;
}

// ---- the writer ----------------------------------------------------------------------------------

namespace {

// The reason an event message gives for the device event behind it (0: none).
u32 rtnl_get_event(unsigned long event)
{
    switch (event) {
    case NETDEV_REBOOT:
        return IFLA_EVENT_REBOOT;
    case NETDEV_FEAT_CHANGE:
        return IFLA_EVENT_FEATURES;
    case NETDEV_BONDING_FAILOVER:
        return IFLA_EVENT_BONDING_FAILOVER;
    case NETDEV_NOTIFY_PEERS:
        return IFLA_EVENT_NOTIFY_PEERS;
    case NETDEV_RESEND_IGMP:
        return IFLA_EVENT_IGMP_RESEND;
    case NETDEV_CHANGEINFODATA:
        return IFLA_EVENT_BONDING_OPTIONS;
    // Events such as a changed MTU, address or name end up here. The message is still sent, but
    // rtnl_fill_ifinfo() leaves IFLA_EVENT out when the reason is none.
    default:
        return IFLA_EVENT_NONE;
    }
}

// The driver queries of port and switch identities: -EOPNOTSUPP leaves the attribute out, any
// other error ends the message.
int rtnl_phys_port_id_fill(skbuff *skb, net_device *dev)
{
    netdev_phys_item_id ppid = {};
    int err = dev_get_phys_port_id(dev, &ppid);
    // Turning -EOPNOTSUPP into 0 is what makes the attribute optional: the caller treats any
    // nonzero result as the end of the whole message.
    if (err)
        return err == -EOPNOTSUPP ? 0 : err;
    return nla_put(skb, IFLA_PHYS_PORT_ID, ppid.id_len, ppid.id);
}

int rtnl_phys_port_name_fill(skbuff *skb, net_device *dev)
{
    char name[IFNAMSIZ] = {};
    int err = dev_get_phys_port_name(dev, name, sizeof(name));
    if (err)
        return err == -EOPNOTSUPP ? 0 : err;
    // nla_put_string() measures the text by its terminator, so the last byte is forced to zero in
    // case the driver filled the whole buffer.
    name[IFNAMSIZ - 1] = '\0';
    return nla_put_string(skb, IFLA_PHYS_PORT_NAME, name);
}

int rtnl_phys_switch_id_fill(skbuff *skb, net_device *dev)
{
    netdev_phys_item_id psid = {};
    int err = netif_get_port_parent_id(dev, &psid, false);
    if (err)
        return err == -EOPNOTSUPP ? 0 : err;
    return nla_put(skb, IFLA_PHYS_SWITCH_ID, psid.id_len, psid.id);
}

// Attributes 23 and 7: the counters in full, then the first 24 cut to 32 bits.
int rtnl_fill_stats(skbuff *skb, net_device *dev)
{
    link_stats64 s = {};
    dev_get_stats(dev, &s);
    // The snapshot is copied out as it lies in memory, so the internal structure has to keep the
    // layout of the one user space reads. The check catches a field added on one side but not a
    // change of order.
    static_assert(sizeof(s) == sizeof(rtnl_link_stats64));
    if (nla_put(skb, IFLA_STATS64, sizeof(s), &s))
        return -EMSGSIZE;
    // Reads the structure as a plain array of 64-bit counters. This works because it holds nothing
    // else and because the narrow structure lists its counters in the same order; a field inserted
    // in the middle would shift the narrow values after it.
    const u64 *wide = reinterpret_cast<const u64 *>(&s);
    u32 narrow[sizeof(rtnl_link_stats) / sizeof(u32)];
    // The cut keeps the low 32 bits, so the narrow counters wrap: 4294967301 is reported as 5.
    for (size_t i = 0; i < sizeof(narrow) / sizeof(narrow[0]); i++)
        narrow[i] = u32(wide[i]);
    return nla_put(skb, IFLA_STATS, sizeof(narrow), narrow);
}

// Takes the record by reference to its real type, so the attribute's length is the size of the
// structure. The structures handed in are the message format itself and go out byte for byte.
template <typename T> int rtnl_put_record(skbuff *skb, int type, const T &rec)
{
    return nla_put(skb, type, sizeof(rec), &rec);
}

// One virtual function's entry of the VF list; a function the driver cannot describe is left
// out.
int rtnl_fill_vfinfo(skbuff *skb, net_device *dev, int vfs_num, u32 ext_filter_mask)
{
    const net_device_ops *ops = dev->ops;
    ifla_vf_info ivf = {};
    // Set to all ones before the driver is asked, so that a setting the driver does not fill in
    // goes out as 4294967295 and can be told from 0, which would read as switched off.
    ivf.spoofchk = ivf.rss_query_en = ivf.trusted = u32(-1);
    // 0x8100 is the 802.1Q protocol number, reported for drivers that do not set a VLAN protocol
    // themselves.
    ivf.vlan_proto = cpu_to_be16(0x8100);
    // The caller has already checked that this operation exists. Returning 0 on refusal keeps the
    // list going, so it can be shorter than the count in IFLA_NUM_VF: with four functions and one
    // refusal it holds three entries. Nothing has been written yet, so there is nothing to undo.
    if (ops->ndo_get_vf_config(dev, vfs_num, &ivf))
        return 0;

    ifla_vf_mac vf_mac = {};
    vf_mac.vf = ivf.vf;
    memcpy(vf_mac.mac, ivf.mac, sizeof(vf_mac.mac));
    ifla_vf_broadcast vf_broadcast = {};
    // This is the broadcast address of the device, not of the function, which is why the record
    // has no function number. Bytes beyond the address length stay zero from the initialiser.
    memcpy(vf_broadcast.broadcast, dev->broadcast, dev->addr_len);
    ifla_vf_vlan vf_vlan = {ivf.vf, ivf.vlan, ivf.qos};
    // The protocol is already in network byte order and is copied raw; converting it here would
    // swap it. The initialisers are positional and depend on the order of the structure's fields.
    ifla_vf_vlan_info vf_vlan_info = {ivf.vf, ivf.vlan, ivf.qos, ivf.vlan_proto.raw, 0};
    ifla_vf_rate vf_rate = {ivf.vf, ivf.min_tx_rate, ivf.max_tx_rate};
    ifla_vf_tx_rate vf_tx_rate = {ivf.vf, ivf.max_tx_rate};
    ifla_vf_spoofchk vf_spoofchk = {ivf.vf, ivf.spoofchk};
    ifla_vf_link_state vf_linkstate = {ivf.vf, ivf.linkstate};
    ifla_vf_rss_query_en vf_rss_query_en = {ivf.vf, ivf.rss_query_en};
    ifla_vf_trust vf_trust = {ivf.vf, ivf.trusted};

    // Opened without the nested flag in its type, the form long-established attributes keep for
    // existing readers. From here on each failure has to pass through the label at the end, so
    // that the half-written entry is taken out again.
    nlattr *vf = nla_nest_start_noflag(skb, IFLA_VF_INFO);
    if (!vf)
        return -EMSGSIZE;
    if (rtnl_put_record(skb, IFLA_VF_MAC, vf_mac) || rtnl_put_record(skb, IFLA_VF_BROADCAST, vf_broadcast) ||
        rtnl_put_record(skb, IFLA_VF_VLAN, vf_vlan) || rtnl_put_record(skb, IFLA_VF_RATE, vf_rate) ||
        rtnl_put_record(skb, IFLA_VF_TX_RATE, vf_tx_rate) || rtnl_put_record(skb, IFLA_VF_SPOOFCHK, vf_spoofchk) ||
        rtnl_put_record(skb, IFLA_VF_LINK_STATE, vf_linkstate) ||
        rtnl_put_record(skb, IFLA_VF_RSS_QUERY_EN, vf_rss_query_en) ||
        rtnl_put_record(skb, IFLA_VF_TRUST, vf_trust))
        goto fail;
    // The driver's refusal drops both identifiers and keeps the entry; lack of room for either of
    // them ends it.
    if (ops->ndo_get_vf_guid) {
        ifla_vf_guid node_guid = {}, port_guid = {};
        node_guid.vf = port_guid.vf = ivf.vf;
        if (!ops->ndo_get_vf_guid(dev, vfs_num, &node_guid, &port_guid) &&
            (rtnl_put_record(skb, IFLA_VF_IB_NODE_GUID, node_guid) ||
             rtnl_put_record(skb, IFLA_VF_IB_PORT_GUID, port_guid)))
            goto fail;
    }
    {
        // The list holds a single record, which adds the VLAN protocol that IFLA_VF_VLAN has no
        // field for. The braces around this step are required: C++ forbids the earlier jumps to
        // the label from passing an initialised variable in the same scope.
        nlattr *vlan_list = nla_nest_start_noflag(skb, IFLA_VF_VLAN_LIST);
        if (!vlan_list || rtnl_put_record(skb, IFLA_VF_VLAN_INFO, vf_vlan_info))
            goto fail;
        nla_nest_end(skb, vlan_list);
    }
    if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS)) {
        // Zeroed first, so a driver without the statistics operation still yields the full nest,
        // with eight zero counters.
        ifla_vf_stats st = {};
        if (ops->ndo_get_vf_stats)
            ops->ndo_get_vf_stats(dev, vfs_num, &st);
        nlattr *vfstats = nla_nest_start_noflag(skb, IFLA_VF_STATS);
        if (!vfstats)
            goto fail;
        const struct {
            int type;
            u64 value;
        } counters[] = {
            {IFLA_VF_STATS_RX_PACKETS, st.rx_packets}, {IFLA_VF_STATS_TX_PACKETS, st.tx_packets},
            {IFLA_VF_STATS_RX_BYTES, st.rx_bytes},     {IFLA_VF_STATS_TX_BYTES, st.tx_bytes},
            {IFLA_VF_STATS_BROADCAST, st.broadcast},   {IFLA_VF_STATS_MULTICAST, st.multicast},
            {IFLA_VF_STATS_RX_DROPPED, st.rx_dropped}, {IFLA_VF_STATS_TX_DROPPED, st.tx_dropped},
        };
        // Each value takes 12 bytes, 4 of header and 8 of data, with no padding in between. The
        // eight of them and the nest header make the 100 bytes per function that if_nlmsg_size()
        // adds.
        for (const auto &c : counters)
            if (nla_put(skb, c.type, sizeof(c.value), &c.value))
                goto fail;
        nla_nest_end(skb, vfstats);
    }
    nla_nest_end(skb, vf);
    return 0;
fail:
    // Cancelling cuts the buffer back to where the entry began, which also removes inner nests
    // that are still open.
    nla_nest_cancel(skb, vf);
    return -EMSGSIZE;
}

// Attributes 21 and 22.
int rtnl_vf_info_fill(skbuff *skb, net_device *dev, u32 ext_filter_mask)
{
    // The same two conditions as in if_nlmsg_size(); they have to change together.
    if (!dev->dev.parent || !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    int num_vfs = rtnl_num_vf(dev);
    // Written even when the count is 0; an empty list then follows it.
    if (nla_put_u32(skb, IFLA_NUM_VF, u32(num_vfs)))
        return -EMSGSIZE;
    nlattr *vfinfo = nla_nest_start_noflag(skb, IFLA_VFINFO_LIST);
    if (!vfinfo)
        return -EMSGSIZE;
    // This check is what allows rtnl_fill_vfinfo() to call the operation without testing it.
    // Without the operation the count is still reported and the list stays empty.
    if (rtnl_has_op(dev, &net_device_ops::ndo_get_vf_config)) {
        for (int i = 0; i < num_vfs; i++) {
            if (rtnl_fill_vfinfo(skb, dev, i, ext_filter_mask)) {
                nla_nest_cancel(skb, vfinfo);
                return -EMSGSIZE;
            }
        }
    }
    nla_nest_end(skb, vfinfo);
    return 0;
}

// Attributes 25 and 24: what the driver writes for the device itself, then per function.  A
// driver error other than -EMSGSIZE only drops that nest.
int rtnl_port_fill(skbuff *skb, net_device *dev, u32 ext_filter_mask)
{
    const net_device_ops *ops = dev->ops;
    if (!rtnl_has_op(dev, &net_device_ops::ndo_get_vf_port) || !dev->dev.parent ||
        !(ext_filter_mask & RTEXT_FILTER_VF))
        return 0;
    nlattr *port_self = nla_nest_start_noflag(skb, IFLA_PORT_SELF);
    if (!port_self)
        return -EMSGSIZE;
    // PORT_SELF_VF asks for the device itself instead of a numbered function. The driver writes
    // its items straight into the open nest, so on an error whatever it had already written has to
    // be cancelled.
    int err = ops->ndo_get_vf_port(dev, PORT_SELF_VF, skb);
    if (err) {
        nla_nest_cancel(skb, port_self);
        if (err == -EMSGSIZE)
            return err;
    } else {
        nla_nest_end(skb, port_self);
    }
    // Reached also after the device's own description was dropped, since that error says nothing
    // about the functions. With no functions, attribute 24 is left out altogether.
    int num_vfs = rtnl_num_vf(dev);
    if (!num_vfs)
        return 0;
    nlattr *vf_ports = nla_nest_start_noflag(skb, IFLA_VF_PORTS);
    if (!vf_ports)
        return -EMSGSIZE;
    for (int vf = 0; vf < num_vfs; vf++) {
        nlattr *vf_port = nla_nest_start_noflag(skb, IFLA_VF_PORT);
        // The function's number goes in ahead of the driver's items, so that a reader can match an
        // entry even when others were skipped.
        if (!vf_port || nla_put_u32(skb, IFLA_PORT_VF, u32(vf)))
            goto fail;
        err = ops->ndo_get_vf_port(dev, vf, skb);
        if (err == -EMSGSIZE)
            goto fail;
        // Cancelling this entry removes its number too, and the loop goes on: if function 1 of
        // three is refused, the list holds 0 and 2.
        if (err) {
            nla_nest_cancel(skb, vf_port);
            continue;
        }
        nla_nest_end(skb, vf_port);
    }
    nla_nest_end(skb, vf_ports);
    return 0;
fail:
    // Cancelling the outer list also removes the entry that was being written, so the inner nest
    // needs no step of its own.
    nla_nest_cancel(skb, vf_ports);
    return -EMSGSIZE;
}

// ---- packet programs and XDP: attribute 43 (outside the file's private names: the XDP layer
// declares it) ----
} // namespace

// The program id of each mode with one attached, and the attach mode: none, the one mode, or
// several; the program id again when exactly one mode has a program.
static int rtnl_xdp_report_one(skbuff *skb, u32 *prog_id, u8 *mode, u8 tgt_mode, int attr, u32 curr_id)
{
    // Id 0 means that nothing is attached in this mode, and the mode found so far stays as it is.
    if (!curr_id)
        return 0;
    *prog_id = curr_id;
    if (nla_put_u32(skb, attr, curr_id))
        return -EMSGSIZE;
    *mode = *mode != XDP_ATTACHED_NONE ? u8(XDP_ATTACHED_MULTI) : tgt_mode;
    return 0;
}

// The mode starts at none and is raised by each attached program. With only id 7 in the SKB slot
// the nest holds that id, the mode XDP_ATTACHED_SKB and IFLA_XDP_PROG_ID 7. With 7 there and 9 in
// the driver slot, the second step turns the mode into XDP_ATTACHED_MULTI and the general id is
// left out.
int rtnl_xdp_fill(skbuff *skb, net_device *dev)
{
    nlattr *xdp = nla_nest_start_noflag(skb, IFLA_XDP);
    if (!xdp)
        return -EMSGSIZE;
    u32 prog_id = 0;
    u8 mode = XDP_ATTACHED_NONE;
    // The chain depends on left-to-right evaluation: the mode and id passed near its end are final
    // only after the three reports have run.
    if (rtnl_xdp_report_one(skb, &prog_id, &mode, XDP_ATTACHED_SKB, IFLA_XDP_SKB_PROG_ID,
                            dev_xdp_prog_id(dev, XDP_MODE_SKB)) ||
        rtnl_xdp_report_one(skb, &prog_id, &mode, XDP_ATTACHED_DRV, IFLA_XDP_DRV_PROG_ID,
                            dev_xdp_prog_id(dev, XDP_MODE_DRV)) ||
        rtnl_xdp_report_one(skb, &prog_id, &mode, XDP_ATTACHED_HW, IFLA_XDP_HW_PROG_ID,
                            dev_xdp_prog_id(dev, XDP_MODE_HW)) ||
        nla_put_u8(skb, IFLA_XDP_ATTACHED, mode) ||
        (mode != XDP_ATTACHED_NONE && mode != XDP_ATTACHED_MULTI && nla_put_u32(skb, IFLA_XDP_PROG_ID, prog_id))) {
        nla_nest_cancel(skb, xdp);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, xdp);
    return 0;
}

namespace {

// Attribute 18: the device's kind with its statistics and data, then its master's kind with
// the data that kind keeps about this device.
int rtnl_link_fill(skbuff *skb, net_device *dev, net_device *master)
{
    nlattr *linkinfo = nla_nest_start_noflag(skb, IFLA_LINKINFO);
    if (!linkinfo)
        return -EMSGSIZE;
    // The value a jump returns when the kind's name does not fit. The fill callbacks overwrite it,
    // even on success, so later steps have to set it again before they jump.
    int err = -EMSGSIZE;
    if (const link_kind_ops *ops = dev->rtnl_link_ops) {
        if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind))
            goto fail;
        if (ops->fill_xstats && (err = ops->fill_xstats(skb, dev)) < 0)
            goto fail;
        if (ops->fill_info) {
            nlattr *data = nla_nest_start_noflag(skb, IFLA_INFO_DATA);
            if (!data) {
                // A successful fill_xstats() has left a value of zero or more in err, and jumping
                // with that would report success for a cancelled nest.
                err = -EMSGSIZE;
                goto fail;
            }
            err = ops->fill_info(skb, dev);
            if (err < 0)
                goto fail;
            nla_nest_end(skb, data);
        }
    }
    // The caller looked the master up under RTNL and calls this function only when the device or
    // its master has a kind, so a finished nest holds at least one kind name.
    if (master && master->rtnl_link_ops) {
        const link_kind_ops *mops = master->rtnl_link_ops;
        err = -EMSGSIZE;
        if (nla_put_string(skb, IFLA_INFO_SLAVE_KIND, mops->kind))
            goto fail;
        if (mops->fill_slave_info) {
            nlattr *slave_data = nla_nest_start_noflag(skb, IFLA_INFO_SLAVE_DATA);
            if (!slave_data)
                goto fail;
            err = mops->fill_slave_info(skb, master, dev);
            if (err < 0)
                goto fail;
            nla_nest_end(skb, slave_data);
        }
    }
    nla_nest_end(skb, linkinfo);
    return 0;
fail:
    // This one cancel also covers a data nest left open by a failing callback.
    nla_nest_cancel(skb, linkinfo);
    return err;
}

// Attribute 37, when the kind places the device's link in another namespace: its id as the
// requester numbers it.
int rtnl_fill_link_netnsid(skbuff *skb, const net_device *dev, net *src_net, bool *put_iflink)
{
    const link_kind_ops *ops = dev->rtnl_link_ops;
    if (!ops || !ops->get_link_net)
        return 0;
    net *link_net = ops->get_link_net(dev);
    // A link in the device's own namespace needs no id, and put_iflink keeps the caller's value.
    if (net_eq(dev_net(dev), link_net))
        return 0;
    // Gives the link's namespace an id in the requester's namespace if it has none yet. The caller
    // is inside an RCU read section, where sleeping is not allowed, hence the atomic allocation.
    int id = peernet2id_alloc(src_net, link_net, GFP_ATOMIC);
    if (nla_put_s32(skb, IFLA_LINK_NETNSID, id))
        return -EMSGSIZE;
    *put_iflink = true;
    return 0;
}

// Attribute 26: one nest per family with a fill operation, in registration order; a family
// with nothing to say (-ENODATA) is left out.
int rtnl_fill_link_af(skbuff *skb, const net_device *dev, u32 ext_filter_mask)
{
    nlattr *af_spec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
    if (!af_spec)
        return -EMSGSIZE;
    int err = 0;
    rcu_read_lock();
    for (rtnl_af_ops *af : list_entries_rcu(&rtnl_af_ops_list, &rtnl_af_ops::list)) {
        if (!af->fill_link_af)
            continue;
        // The family number itself serves as the attribute type inside the nest.
        nlattr *nest = nla_nest_start_noflag(skb, af->family);
        if (!nest) {
            err = -EMSGSIZE;
            break;
        }
        err = af->fill_link_af(skb, dev, ext_filter_mask);
        if (err == -ENODATA) {
            nla_nest_cancel(skb, nest);
            err = 0;
            continue;
        }
        // Leaves the loop instead of returning, so that the read section is closed first. The
        // cancel below then removes the unfinished family nest together with the earlier ones.
        if (err < 0)
            break;
        nla_nest_end(skb, nest);
    }
    rcu_read_unlock();
    if (err < 0) {
        nla_nest_cancel(skb, af_spec);
        return err;
    }
    // With no family registered the nest is still closed and sent empty, unlike the name list,
    // which is left out.
    nla_nest_end(skb, af_spec);
    return 0;
}

// Attribute 52: the alternative names in list order.
int rtnl_fill_prop_list(skbuff *skb, const net_device *dev)
{
    if (!dev->name_node || list_empty(&dev->name_node->list))
        return 0;
    nlattr *prop_list = nla_nest_start(skb, IFLA_PROP_LIST);
    if (!prop_list)
        return -EMSGSIZE;
    for (netdev_name_node *alt : list_entries(&dev->name_node->list, &netdev_name_node::list)) {
        if (nla_put_string(skb, IFLA_ALT_IFNAME, alt->name)) {
            nla_nest_cancel(skb, prop_list);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, prop_list);
    return 0;
}

// Attributes 39 and 55.
int rtnl_fill_proto_down(skbuff *skb, const net_device *dev)
{
    if (nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
        return -EMSGSIZE;
    // Read once, so that the value tested and the value written are the same even if the field
    // changes in between.
    u32 preason = READ_ONCE(dev->proto_down_reason);
    if (!preason)
        return 0;
    nlattr *pr = nla_nest_start(skb, IFLA_PROTO_DOWN_REASON);
    if (!pr)
        return -EMSGSIZE;
    if (nla_put_u32(skb, IFLA_PROTO_DOWN_REASON_VALUE, preason)) {
        nla_nest_cancel(skb, pr);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, pr);
    return 0;
}

int rtnl_fill_link_ifmap(skbuff *skb, const net_device *dev)
{
    rtnl_link_ifmap map = {};
    map.mem_start = dev->mem_start;
    map.mem_end = dev->mem_end;
    map.base_addr = dev->base_addr;
    // The field in the message has 16 bits, so a larger interrupt number loses its upper part:
    // 65537 would be sent as 1.
    map.irq = u16(dev->irq);
    map.dma = dev->dma;
    map.port = dev->if_port;
    return nla_put(skb, IFLA_MAP, sizeof(map), &map);
}

// An empty nest with the nested flag (attributes 62 and 65: no device of this system has a
// devlink port or a DPLL pin to describe inside).
int rtnl_put_empty_nest(skbuff *skb, int type)
{
    nlattr *nest = nla_nest_start(skb, type);
    if (!nest)
        return -EMSGSIZE;
    nla_nest_end(skb, nest);
    return 0;
}

// memchr_inv() finds the first byte that differs from 0 and returns null when there is none. A
// length of 0 gives false without looking at the bytes.
bool rtnl_any_nonzero(const u8 *p, size_t len) { return len && memchr_inv(p, 0, len) != nullptr; }

} // namespace

// Appends one whole message or nothing: on failure the buffer is cut back to its earlier length,
// which the dump relies on to send what already fits. Errors of the helpers are folded into
// -EMSGSIZE, so callers see no other code. src_net is the requester's namespace, used to number
// the link's namespace. An event of 0, a null new_nsid, a new_ifindex of 0 and a negative
// tgt_netnsid leave their attributes out.
int rtnl_fill_ifinfo(skbuff *skb, net_device *dev, net *src_net, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid, int new_ifindex,
                     int tgt_netnsid)
{
    ASSERT_RTNL();
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    ifm->ifi_family = 0;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = netif_get_flags(dev);
    ifm->ifi_change = change;

    // Declared before the first jump, because C++ does not let a goto pass an initialisation in
    // the same scope. Later variables sit in blocks of their own for the same reason.
    bool put_iflink = false;
    net_device *upper = nullptr;
    const qdisc *root = nullptr;
    const device *parent = dev->dev.parent;

    // 0 is a valid namespace id, so absence is marked by a negative number.
    if (tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid))
        goto fail;
    // The stored operational state counts only while the device is running; a stopped device is
    // reported as down whatever the field holds.
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? u8(dev->operstate) : u8(IF_OPER_DOWN)) ||
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
        nla_put_u8(skb, IFLA_NETNS_IMMUTABLE, dev->netns_immutable) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) || nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) ||
        nla_put_u32(skb, IFLA_GROUP, dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_ALLMULTI, dev->allmulti) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
        nla_put_u32(skb, IFLA_GRO_MAX_SIZE, dev->gro_max_size) ||
        nla_put_u32(skb, IFLA_GSO_IPV4_MAX_SIZE, dev->gso_ipv4_max_size) ||
        nla_put_u32(skb, IFLA_GRO_IPV4_MAX_SIZE, dev->gro_ipv4_max_size) ||
        nla_put_u32(skb, IFLA_TSO_MAX_SIZE, dev->tso_max_size) ||
        nla_put_u32(skb, IFLA_TSO_MAX_SEGS, dev->tso_max_segs) ||
        nla_put_uint(skb, IFLA_MAX_PACING_OFFLOAD_HORIZON, dev->max_pacing_offload_horizon))
        goto fail;

    // This form of the lookup needs the read section, and the failing path has to leave it before
    // jumping, since the label does not unlock.
    rcu_read_lock();
    upper = netdev_master_upper_dev_get_rcu(dev);
    if (upper && nla_put_u32(skb, IFLA_MASTER, u32(upper->ifindex))) {
        rcu_read_unlock();
        goto fail;
    }
    rcu_read_unlock();
    if (nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
        goto fail;
    {
        rcu_read_lock();
        const dev_ifalias *alias = rcu_dereference(dev->ifalias);
        // The text is copied into the message before the section ends, since the alias may be
        // replaced afterwards. The result is kept in a variable so that the unlock happens before
        // the jump. An empty alias is treated like a missing one.
        int err = alias && alias->ifalias[0] ? nla_put_string(skb, IFLA_IFALIAS, alias->ifalias) : 0;
        rcu_read_unlock();
        if (err)
            goto fail;
    }
    {
        // Each counter is read once and the total is computed from those two values, so the three
        // numbers in a message agree: 3 up and 2 down give 5 changes, even if the carrier flips
        // meanwhile.
        u32 up = u32(atomic_read(&dev->carrier_up_count)), down = u32(atomic_read(&dev->carrier_down_count));
        if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, up + down) || nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, up) ||
            nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, down))
            goto fail;
    }
    if (nla_put_u16(skb, IFLA_HEADROOM, dev->needed_headroom) ||
        nla_put_u16(skb, IFLA_TAILROOM, dev->needed_tailroom) || rtnl_fill_proto_down(skb, dev))
        goto fail;
    if (event != IFLA_EVENT_NONE && nla_put_u32(skb, IFLA_EVENT, event))
        goto fail;
    if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
                          nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
        goto fail;
    if (rtnl_phys_port_id_fill(skb, dev) || rtnl_phys_port_name_fill(skb, dev) || rtnl_phys_switch_id_fill(skb, dev))
        goto fail;
    if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS) && rtnl_fill_stats(skb, dev))
        goto fail;
    if (rtnl_vf_info_fill(skb, dev, ext_filter_mask) || rtnl_port_fill(skb, dev, ext_filter_mask) ||
        rtnl_xdp_fill(skb, dev))
        goto fail;
    // Looked up again in the form that relies on RTNL, so the pointer stays usable through
    // rtnl_link_fill() without a read section.
    upper = netdev_master_upper_dev_get(dev);
    if ((dev->rtnl_link_ops || (upper && upper->rtnl_link_ops)) && rtnl_link_fill(skb, dev, upper))
        goto fail;
    // Passed as a pointer because 0 is a valid id and could not stand for "none"; the index below
    // can use 0 for that.
    if (new_nsid && nla_put_s32(skb, IFLA_NEW_NETNSID, *new_nsid))
        goto fail;
    if (new_ifindex && nla_put_s32(skb, IFLA_NEW_IFINDEX, new_ifindex))
        goto fail;
    // An address of zeros means that no permanent address is known, and it is left out.
    if (rtnl_any_nonzero(dev->perm_addr, dev->addr_len) &&
        nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
        goto fail;
    {
        rcu_read_lock();
        int err = rtnl_fill_link_netnsid(skb, dev, src_net, &put_iflink);
        rcu_read_unlock();
        if (err)
            goto fail;
    }
    // The link's index is normally left out when it equals the device's own, which means there is
    // no lower device. Across namespaces that test misleads, as indexes are numbered per
    // namespace: device 2 may sit on a device 2 elsewhere. put_iflink forces the attribute in that
    // case.
    if ((put_iflink || dev_get_iflink(dev) != dev->ifindex) && nla_put_u32(skb, IFLA_LINK, u32(dev_get_iflink(dev))))
        goto fail;
    root = rcu_dereference(dev->root_qdisc);
    if (root && nla_put_string(skb, IFLA_QDISC, root->ops->id))
        goto fail;
    if (rtnl_fill_link_af(skb, dev, ext_filter_mask) || rtnl_fill_link_ifmap(skb, dev) ||
        rtnl_fill_prop_list(skb, dev))
        goto fail;
    if (parent && nla_put_string(skb, IFLA_PARENT_DEV_NAME, dev_name(parent)))
        goto fail;
    if (parent && parent->bus && nla_put_string(skb, IFLA_PARENT_DEV_BUS_NAME, parent->bus->name))
        goto fail;
    if (rtnl_put_empty_nest(skb, IFLA_DEVLINK_PORT) || rtnl_put_empty_nest(skb, IFLA_DPLL_PIN))
        goto fail;
    // Writes the final length into the header, so it has to come after the last attribute.
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// ---- get -------------------------------------------------------------------------------------------

namespace {

// Parses a get request's attributes after checking its header: strictly (only the name, the
// extension mask, the target namespace and the alternative name may be given) when the
// requester asked for strict checking.
int rtnl_valid_getlink_req(skbuff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_extack *extack)
{
    // The cast keeps the comparison signed. Compared with an unsigned size, a negative length
    // would turn into a huge number and pass.
    if (nlmsg_len(nlh) < int(sizeof(ifinfomsg))) {
        nl_set_err_msg(extack, "Invalid header for get link");
        return -EINVAL;
    }
    if (!netlink_strict_get_check(skb))
        return __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy, NL_VALIDATE_LIBERAL, extack);
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    // The index is not among the fields that must be zero, because a get request may choose its
    // device by it.
    if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
        nl_set_err_msg(extack, "Invalid values in header for get link request");
        return -EINVAL;
    }
    // The two flags refuse leftover bytes after the last attribute and types above IFLA_MAX, both
    // of which the liberal parse lets through.
    int err = __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy,
                            NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE, extack);
    if (err)
        return err;
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_IFNAME:
        case IFLA_ALT_IFNAME:
        case IFLA_EXT_MASK:
        case IFLA_TARGET_NETNSID:
            break;
        default:
            nl_set_err_msg_attr(extack, tb[i], "Unsupported attribute in get link request");
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

// Two namespaces are in play: n is the requester's, where the answer goes and ids are numbered,
// and tgt_net is the one searched for the device. They differ only when the request names a
// target. Once a target has been obtained, its reference is held and the exits go through the
// label that drops it.
int rtnl_getlink(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    net *n = sock_net(NETLINK_CB(skb)->sk);
    nlattr *tb[IFLA_MAX + 1];
    int err = rtnl_valid_getlink_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, true);
    if (err < 0)
        return err;

    net *tgt_net = n;
    // Besides being the id reported back, a value of 0 or more records that a reference on tgt_net
    // is held and must be dropped at the end.
    int netnsid = -1;
    if (tb[IFLA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb)->sk, netnsid);
        if (IS_ERR(tgt_net))
            return int(PTR_ERR(tgt_net));
    }
    u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;

    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    skbuff *nskb;
    bool named;
    net_device *dev = rtnl_request_dev(tgt_net, ifm, tb, &named);
    // A request that names no device is an invalid argument, while one that names a device not
    // found gives -ENODEV. The error is set before each test so that the jump carries it.
    err = -EINVAL;
    if (!named)
        goto out;
    err = -ENODEV;
    if (!dev)
        goto out;

    err = -ENOBUFS;
    nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
    if (!nskb)
        goto out;
    // The answer tells the link state as of now, not as of the next link-watch run.
    linkwatch_sync_dev(dev);
    // Port and sequence number are copied from the request so that the requester can match the
    // answer. The namespace passed is the requester's, not the target, since link ids must make
    // sense to the reader.
    err = rtnl_fill_ifinfo(nskb, dev, n, RTM_NEWLINK, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, 0, 0,
                           ext_filter_mask, 0, nullptr, 0, netnsid);
    if (err < 0) {
        // The estimate is an upper bound: a message that does not fit is a fault of it.
        WARN_ON(err == -EMSGSIZE);
        // The buffer is still owned here when filling failed. In the other branch rtnl_unicast()
        // takes it over whatever the outcome, so it must not be freed after that call.
        kfree_skb(nskb);
    } else {
        err = rtnl_unicast(nskb, n, NETLINK_CB(skb)->portid);
    }
out:
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

// ---- dump ------------------------------------------------------------------------------------------

namespace {

// The kind named inside attribute 18, with its domain entered; null when none is named or the
// kind is not registered.
link_kind_ops *linkinfo_to_kind_ops(const nlattr *nla, int *srcu_index)
{
    // No error text is passed to the parse: for a dump, a malformed nest means the same as no kind
    // being named.
    nlattr *linfo[IFLA_INFO_MAX + 1];
    if (__nla_parse(linfo, IFLA_INFO_MAX, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla),
                    ifla_info_policy, NL_VALIDATE_LIBERAL, nullptr) < 0)
        return nullptr;
    if (!linfo[IFLA_INFO_KIND])
        return nullptr;
    char kind[MODULE_NAME_LEN];
    nla_strscpy(kind, linfo[IFLA_INFO_KIND], sizeof(kind));
    // A kind comes back with its SRCU read section entered. The caller must leave it through the
    // kind's srcu with this same index once the pointer is no longer used; with null there is
    // nothing to leave.
    return rtnl_link_ops_get(kind, srcu_index);
}

// Index 0 switches the filter off. With index 5, devices whose master is 5 stay, and those with
// another master or none are filtered out.
bool link_master_filtered(net_device *dev, int master_idx)
{
    if (!master_idx)
        return false;
    net_device *master = netdev_master_upper_dev_get(dev);
    // All 32 bits set asks for the devices without a master.
    if (master_idx == -1)
        return master != nullptr;
    return !master || master->ifindex != master_idx;
}

// Kinds are compared by address, so a device without a kind is dropped once a filter is set. A
// kind name that is not registered arrives here as null and filters nothing.
bool link_kind_filtered(const net_device *dev, const link_kind_ops *kind_ops)
{
    return kind_ops && dev->rtnl_link_ops != kind_ops;
}

// The header checks and attribute parse of a strict dump request.
int rtnl_valid_dump_ifinfo_req(const nlmsghdr *nlh, bool strict_check, nlattr **tb, netlink_extack *extack)
{
    if (strict_check) {
        if (nlmsg_len(nlh) < int(sizeof(ifinfomsg))) {
            nl_set_err_msg(extack, "Invalid header for link dump");
            return -EINVAL;
        }
        const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
            nl_set_err_msg(extack, "Invalid values in header for link dump request");
            return -EINVAL;
        }
        // A dump walks the whole namespace, so a strict requester that expects a single device is
        // told so rather than sent the full list.
        if (ifm->ifi_index) {
            nl_set_err_msg(extack, "Filter by device index not supported for link dumps");
            return -EINVAL;
        }
        return __nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy,
                             NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE, extack);
    }
    // Old programs send only the family byte.
    int hdrlen = nlmsg_len(nlh) < int(sizeof(ifinfomsg)) ? int(sizeof(rtgenmsg)) : int(sizeof(ifinfomsg));
    return __nlmsg_parse(nlh, hdrlen, tb, IFLA_MAX, ifla_policy, NL_VALIDATE_LIBERAL, extack);
}

} // namespace

// Called again for each buffer of a dump. The request is parsed anew on each pass, and the next
// device index in the callback's context is what this function carries over. It returns 0 once the
// walk has reached the end, or the fill error when a device did not fit.
int rtnl_dump_ifinfo(skbuff *skb, netlink_callback *cb)
{
    netlink_extack *extack = cb->extack;
    const nlmsghdr *nlh = cb->nlh;
    net *n = sock_net(skb->sk);
    net *tgt_net = n;
    link_kind_ops *kind_ops = nullptr;
    int kind_srcu = 0;
    int master_idx = 0;
    int netnsid = -1;
    u32 ext_filter_mask = 0;
    unsigned int flags = NLM_F_MULTI;
    int err = 0;
    auto *ctx_ifindex = reinterpret_cast<unsigned long *>(cb->ctx);

    nlattr *tb[IFLA_MAX + 1];
    int perr = rtnl_valid_dump_ifinfo_req(nlh, cb->strict_check, tb, extack);
    if (perr < 0) {
        if (cb->strict_check)
            return perr;
        // A liberal request whose attributes do not parse is dumped unfiltered.
        memset(tb, 0, sizeof(tb));
    }
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_TARGET_NETNSID:
            netnsid = nla_get_s32(tb[i]);
            tgt_net = rtnl_get_net_ns_capable(skb->sk, netnsid);
            if (IS_ERR(tgt_net)) {
                nl_set_err_msg(extack, "Invalid target network namespace id");
                err = int(PTR_ERR(tgt_net));
                // Put back so that the exit path neither drops a reference on an error pointer nor
                // sees an id for a namespace that was not obtained. The jump is needed because
                // attribute 18, which comes earlier in this loop, may already have entered a
                // kind's SRCU section.
                tgt_net = n;
                netnsid = -1;
                goto out;
            }
            break;
        case IFLA_EXT_MASK:
            ext_filter_mask = nla_get_u32(tb[i]);
            break;
        case IFLA_MASTER:
            // The conversion turns 4294967295 into -1, the value link_master_filtered() tests for
            // devices without a master.
            master_idx = int(nla_get_u32(tb[i]));
            break;
        case IFLA_LINKINFO:
            if (kind_ops)
                srcu_read_unlock(&kind_ops->srcu, kind_srcu);
            kind_ops = linkinfo_to_kind_ops(tb[i], &kind_srcu);
            break;
        default:
            // A liberal request may carry other attributes, and they are ignored.
            if (cb->strict_check) {
                nl_set_err_msg(extack, "Unsupported attribute in link dump request");
                err = -EINVAL;
                goto out;
            }
        }
    }
    // Tells the requester that the list is already filtered. When the kind was not found and no
    // master was given, the flag stays off and the full list follows.
    if (master_idx || kind_ops)
        flags |= NLM_F_DUMP_FILTERED;

    {
        // Devices in index order from where the last pass stopped; a device that does not fit
        // is where the next pass begins.
        unsigned long ifindex = *ctx_ifindex;
        // The search moves ifindex to the next index in use. With devices 1, 2 and 7 it goes from
        // 3 straight to 7. If 7 does not fit, the loop ends before the increment and 7 is stored;
        // if it fits, 8 is stored and a further pass finds nothing.
        while (net_device *dev =
                   static_cast<net_device *>(xa_find(&tgt_net->devices->dev_by_index, &ifindex, ~0ul, XA_PRESENT))) {
            if (!link_master_filtered(dev, master_idx) && !link_kind_filtered(dev, kind_ops)) {
                // The port id comes from cb->skb, the request, while skb is the buffer being
                // filled.
                err = rtnl_fill_ifinfo(skb, dev, n, RTM_NEWLINK, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, 0,
                                       flags, ext_filter_mask, 0, nullptr, 0, netnsid);
                if (err < 0)
                    break;
            }
            ifindex++;
        }
        *ctx_ifindex = ifindex;
    }
    // The device list's generation number lets the helper notice that the list changed between
    // passes and mark the message, so that a reader knows to repeat the dump. With an empty buffer
    // there is no header to mark.
    cb->seq = tgt_net->dev_list_gen;
    if (skb->len)
        nl_dump_check_consistent(cb, reinterpret_cast<nlmsghdr *>(skb->data));
out:
    if (kind_ops)
        srcu_read_unlock(&kind_ops->srcu, kind_srcu);
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

// ---- events ----------------------------------------------------------------------------------------

skbuff *rtmsg_ifinfo_build_skb(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags,
                               int *new_nsid, int new_ifindex, u32 portid, const nlmsghdr *nlh)
{
    net *n = dev_net(dev);
    // Before routing netlink starts a namespace has no socket and no listener to tell.
    if (!n->rtnl)
        return nullptr;
    u32 seq = 0;
    // Port and sequence number are kept only when the request asked for an echo. Otherwise both go
    // out as 0, which marks the message as unsolicited.
    if (nlh && (nlh->nlmsg_flags & NLM_F_ECHO))
        seq = nlh->nlmsg_seq;
    else
        portid = 0;
    int err = -ENOBUFS;
    // Events use an empty filter mask, both here and in the fill: counters are included and
    // virtual functions are not.
    skbuff *skb = nlmsg_new(if_nlmsg_size(dev, 0), flags);
    if (skb) {
        err = rtnl_fill_ifinfo(skb, dev, n, type, portid, seq, change, 0, 0, event, new_nsid, new_ifindex, -1);
        if (!err)
            return skb;
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // There is no caller to hand the error to, so it is set on the sockets listening to the group.
    // They learn that an event was lost and can ask for the state again.
    rtnl_set_sk_err(n, RTNLGRP_LINK, err);
    return nullptr;
}

// Takes over the buffer. Sending is separate from building, so a message can be built at one point
// and sent at a later one.
void rtmsg_ifinfo_send(skbuff *skb, net_device *dev, gfp_t flags, u32 portid, const nlmsghdr *nlh)
{
    rtnl_notify(skb, dev_net(dev), portid, RTNLGRP_LINK, nlh, flags);
}

namespace {

void rtmsg_ifinfo_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags, int *new_nsid,
                        int new_ifindex, u32 portid, const nlmsghdr *nlh)
{
    // A device that is not yet registered, or is on its way out, is not announced from here.
    // Callers that build and send by themselves do not pass this check.
    if (dev->reg_state != NETREG_REGISTERED)
        return;
    skbuff *skb = rtmsg_ifinfo_build_skb(type, dev, change, event, flags, new_nsid, new_ifindex, portid, nlh);
    if (skb)
        rtmsg_ifinfo_send(skb, dev, flags, portid, nlh);
}

} // namespace

void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags, u32 portid, const nlmsghdr *nlh)
{
    rtmsg_ifinfo_event(type, dev, change, IFLA_EVENT_NONE, flags, nullptr, 0, portid, nlh);
}

// For messages that also tell the device's new namespace id and index. No request is passed along,
// so the message carries port and sequence number 0.
void rtmsg_ifinfo_newnet(int type, net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
                         int new_ifindex)
{
    rtmsg_ifinfo_event(type, dev, change, IFLA_EVENT_NONE, flags, new_nsid, new_ifindex, 0, nullptr);
}

// The listed events lead to a full link message, with 0 as the change mask because no flag change
// is being reported. Others are ignored here. The allocation may sleep, so these events must be
// raised where sleeping is allowed.
int rtnetlink_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REBOOT:
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGEADDR:
    case NETDEV_CHANGENAME:
    case NETDEV_FEAT_CHANGE:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_POST_TYPE_CHANGE:
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_CHANGEUPPER:
    case NETDEV_RESEND_IGMP:
    case NETDEV_CHANGEINFODATA:
    case NETDEV_CHANGELOWERSTATE:
    case NETDEV_CHANGE_TX_QUEUE_LEN:
        rtmsg_ifinfo_event(RTM_NEWLINK, dev, 0, rtnl_get_event(event), GFP_KERNEL, nullptr, 0, 0, nullptr);
        break;
    default:
        break;
    }
    // Returned for unhandled events and after failed sends as well, so this callback does not stop
    // the rest of the chain.
    return notifier_done;
}

// constinit guarantees that the block is set up at compile time, before any code could register
// it. It is not const, since a notifier chain links its members through next.
constinit notifier_block rtnetlink_dev_notifier = {.callback = rtnetlink_event, .next = nullptr, .priority = 0};

} // namespace vorel
