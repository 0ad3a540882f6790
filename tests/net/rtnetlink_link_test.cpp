// Link messages over protocol-0 user sockets on test devices: every attribute of a get answer in
// its order with its content, the size estimate, get by index, name and alternative name with
// its errors and strict checks, dumps with their strict checks, filters, resumption and a
// reader whose buffer is smaller than one message, and the link events that a group-1 listener
// hears for device events, registration and unregistration.
#include "net/nl_env.h"
#include "net/netdev_env.h"
#include "net/rtnl_msgs.h"

#include <uapi/vorel/if_link.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/device.h>
#include <vorel/if_link.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace nl_test;

// The base set-up runs first and the netlink family is ensured after it, so each test body can
// open sockets and register devices straight away.
struct link_env : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_netlink_family();
    }
};

// ---- building requests and reading answers -------------------------------------------------------

using rtnl_test::attr;
using rtnl_test::attr_rec;
using rtnl_test::attr_str;
using rtnl_test::attr_u32;
using rtnl_test::attr_u8;
using rtnl_test::bytes_of;

// Builds the fixed header that opens the request bodies. The parameter order differs from the
// struct's: index comes first because most requests set nothing else, then family, pad, type,
// flags and change. So ifinfo(idx, 0, 1) sets the pad byte to 1, while ifinfo(idx, 0, 0, 1) leaves
// the pad at 0 and sets the type to 1. Attributes are appended directly behind the returned bytes.
std::string ifinfo(int index = 0, u8 family = 0, u8 pad = 0, u16 type = 0, u32 flags = 0, u32 change = 0)
{
    ifinfomsg m = {family, pad, type, index, flags, change};
    return bytes_of(&m, sizeof(m));
}

// The groups argument is a bit mask, not a group number: group n is bit n - 1, so listeners pass
// 1u << (RTNLGRP_LINK - 1), which is 1 for group 1. Extended acknowledgements are switched on
// because the refusal tests compare the error text as well as the code. The caller owns the
// descriptor and ends it with close_now.
int route_socket(u32 groups = 0)
{
    int fd = nl_socket(NETLINK_ROUTE);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(nl_bind(fd, 0, groups), 0);
    EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    return fd;
}

// The type is stored as it came over the wire, so a test can tell an attribute sent with
// NLA_F_NESTED from one sent without it. The payload excludes both the 4-byte header and the
// padding.
struct attribute {
    u16 type; // with its flag bits
    std::string payload;
};

// One link message: its netlink header, link header and top-level attributes in order.
struct link_msg {
    nlmsghdr h = {};
    ifinfomsg ifm = {};
    std::vector<attribute> attrs;
    std::string raw;

    // Compares with the flag bits masked off, so a plain IFLA_PROP_LIST also finds one sent with
    // the nested flag. The result is the first match or null, and it points into attrs, so it dies
    // with this link_msg or when the message is assigned anew.
    const attribute *find(u16 type) const
    {
        for (const auto &a : attrs)
            if ((a.type & NLA_TYPE_MASK) == type)
                return &a;
        return nullptr;
    }
    std::vector<u16> types() const
    {
        std::vector<u16> t;
        for (const auto &a : attrs)
            t.push_back(u16(a.type & NLA_TYPE_MASK));
        return t;
    }
    // The payload carries its terminating NUL, which would make a direct comparison with a plain
    // name fail; going through c_str() drops it. A message without a name attribute gives an empty
    // string.
    std::string name() const
    {
        const attribute *a = find(IFLA_IFNAME);
        return a ? std::string(a->payload.c_str()) : "";
    }
};

// Walks a run of attributes, each with a 4-byte header whose length counts header and payload but
// not the padding. A 6-byte address has attr_len 10, yields 6 payload bytes and advances the walk
// by 12. Nested attributes are left as raw payload; tests call this again on that payload to go
// one level down.
std::vector<attribute> parse_attrs(const std::string &s)
{
    std::vector<attribute> out;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        nlattr na;
        std::memcpy(&na, s.data() + at, 4);
        EXPECT_GE(na.attr_len, 4);
        EXPECT_LE(at + na.attr_len, s.size());
        // The expectations above only record a failure and carry on, so the loop needs its own
        // exit: a length of 0 would never advance, and a length past the end would cut the payload
        // short.
        if (na.attr_len < 4 || at + na.attr_len > s.size())
            break;
        out.push_back({na.attr_type, s.substr(at + 4, na.attr_len - 4u)});
        at += NLA_ALIGN(na.attr_len);
    }
    // Equality demands that the last attribute is padded too. If one with attr_len 5 ended the
    // input unpadded, the walk would step 8 and land past the end.
    EXPECT_EQ(at, s.size()) << "trailing bytes after the attributes";
    return out;
}

// Takes exactly one message with no padding or neighbour behind it, since nlmsg_len has to equal
// the string's size. Callers therefore cut the datagram first, through split or by the header's
// own length.
link_msg parse_link(const std::string &m)
{
    link_msg l;
    l.raw = m;
    std::memcpy(&l.h, m.data(), sizeof(l.h));
    EXPECT_EQ(l.h.nlmsg_len, m.size());
    EXPECT_GE(m.size(), sizeof(nlmsghdr) + sizeof(ifinfomsg));
    std::memcpy(&l.ifm, m.data() + sizeof(nlmsghdr), sizeof(ifinfomsg));
    l.attrs = parse_attrs(m.substr(sizeof(nlmsghdr) + sizeof(ifinfomsg)));
    return l;
}

// Every message of the datagrams waiting on fd.
std::vector<std::string> split(const std::string &d)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= d.size()) {
        nlmsghdr h = header_of(d, at);
        // A length below the header size could keep the walk on the same spot, and one past the
        // end would hand out a truncated message. Both are recorded as failures, and the messages
        // cut so far are still returned.
        if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > d.size()) {
            ADD_FAILURE() << "cut message at " << at;
            break;
        }
        out.push_back(d.substr(at, h.nlmsg_len));
        // The pushed string has the unpadded length that parse_link expects, while the step to the
        // next message includes the padding. If the last message comes without padding, the
        // position passes the end and the loop simply stops.
        at += NLMSG_ALIGN(h.nlmsg_len);
    }
    return out;
}

// Bytes that a short payload lacks stay zero, so an empty payload reads as 0 just like an
// attribute holding 0. Tests that care about the difference compare the payload itself.
u32 u32_of(const std::string &p)
{
    u32 v = 0;
    std::memcpy(&v, p.data(), p.size() < 4 ? p.size() : 4);
    return v;
}

// The answer to a get request: the link message, or the acknowledgement's error and text.
struct get_result {
    int error = 0;
    std::string msg;
    link_msg link;
};

// One request, one datagram. No acknowledgement is asked for, so a successful get is expected to
// bring the link message and a refused one an error message. On refusal link stays
// default-constructed, which is why callers check error before they look at it. The default
// sequence 5 is what the attribute test expects back, and keeping it equal between calls lets
// whole messages be compared byte for byte.
get_result get_link(int fd, const std::string &body, u32 seq = 5)
{
    get_result r;
    EXPECT_GT(nl_send(fd, message(RTM_GETLINK, NLM_F_REQUEST, seq, body)), 0);
    std::string d = nl_recv(fd, 32768);
    if (d.empty() || header_of(d).nlmsg_type == NLMSG_ERROR) {
        ack a = ack_of(d);
        r.error = a.error;
        r.msg = a.msg;
        return r;
    }
    EXPECT_EQ(header_of(d).nlmsg_type, RTM_NEWLINK);
    r.link = parse_link(d.substr(0, header_of(d).nlmsg_len));
    return r;
}

// A whole dump: the link messages, and the end marker's error with its text.
struct dump_result {
    std::vector<link_msg> links;
    // Set by an end marker and equally by an error message in its place. It stays false when the
    // reader ran dry first, so a test has to check it before trusting an error of 0.
    bool done = false;
    int error = 0;
    std::string msg;
    int datagrams = 0;
};

// Reads each datagram through a peek of peek_size bytes that learns its length first, so the
// reader never offers more than peek_size before it knows what is waiting.
dump_result dump_links(int fd, const std::string &body, u16 flags = NLM_F_DUMP, size_t peek_size = 32768)
{
    dump_result r;
    EXPECT_GT(nl_send(fd, message(RTM_GETLINK, NLM_F_REQUEST | flags, 9, body)), 0);
    // The bound of 64 rounds keeps a dump that never sends its end marker from hanging the test
    // run; done then stays false.
    for (int round = 0; round < 64 && !r.done; round++) {
        // MSG_PEEK leaves the datagram queued, and MSG_TRUNC makes the call return its full length
        // even when that exceeds peek_size. With a peek of 256 and 5000 bytes waiting, n is 5000
        // and the read below takes them all. MSG_DONTWAIT turns an empty queue into an error
        // instead of a wait.
        int n = __sys_recvfrom(fd, scratch(2), peek_size, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC, nullptr, nullptr);
        if (n <= 0)
            break;
        std::string d = nl_recv(fd, size_t(n));
        EXPECT_EQ(d.size(), size_t(n));
        r.datagrams++;
        for (const std::string &m : split(d)) {
            nlmsghdr h = header_of(m);
            if (h.nlmsg_type == NLMSG_DONE) {
                r.done = true;
                // The end marker's body is a 4-byte error code, with optional attributes behind
                // it, which is why the attribute walk starts 4 bytes later.
                std::memcpy(&r.error, m.data() + sizeof(nlmsghdr), 4);
                for (const attribute &a : parse_attrs(m.substr(sizeof(nlmsghdr) + 4)))
                    if (a.type == NLMSGERR_ATTR_MSG)
                        r.msg = a.payload.c_str();
            } else if (h.nlmsg_type == NLMSG_ERROR) {
                // A dump can also be answered with a plain error message. It is folded into the
                // same fields, so tests need not care which of the two forms a refusal took.
                r.done = true;
                r.error = error_of(m);
            } else {
                r.links.push_back(parse_link(m));
            }
        }
    }
    return r;
}

// The pointer refers into the caller's vector and is valid only until that vector is changed or
// reassigned. Null means that no message carries the name.
const link_msg *by_name(const std::vector<link_msg> &links, const std::string &name)
{
    for (const auto &l : links)
        if (l.name() == name)
            return &l;
    return nullptr;
}

// ---- the device ----------------------------------------------------------------------------------

// Driver answers the test device's operations give.
u64 drv_rx_bytes = 0x100000005ull;

// Sets five counters and leaves the rest as they were passed in; the attribute test expects those
// to read 0. The byte count is 2^32 + 5, so the 64-bit and 32-bit statistics must differ: the cut
// copy reads 5.
void op_get_stats64(net_device *, link_stats64 *s)
{
    s->rx_packets = 11;
    s->tx_packets = 12;
    s->rx_bytes = drv_rx_bytes;
    s->rx_nohandler = 24;
    s->rx_otherhost_dropped = 25;
}

int op_port_id(net_device *, netdev_phys_item_id *ppid)
{
    ppid->id_len = 3;
    ppid->id[0] = 0xa1, ppid->id[1] = 0xa2, ppid->id[2] = 0xa3;
    return 0;
}

int op_port_name(net_device *, char *name, size_t len)
{
    strscpy(name, "p0", len);
    return 0;
}

int op_parent_id_fails(net_device *, netdev_phys_item_id *) { return -EIO; }

constexpr bus_type link_test_bus = {.name = "testbus"};

const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 perm[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};

// A parent device in sysfs (a network device's node is made below its parent's), on a bus it
// is not added to.
struct sysfs_parent {
    device d = {};
    sysfs_parent(const char *name, const bus_type *bus)
    {
        // The name has to be set between initialising and adding, because device_add creates the
        // sysfs node under it.
        device_initialize(&d);
        EXPECT_EQ(dev_set_name(&d, "%s", name), 0);
        EXPECT_EQ(device_add(&d), 0);
        // Assigned after device_add, and cleared again before device_del, so that neither call
        // tries to enter the device on the bus or take it off. In between, the link message can
        // still read the bus name through this pointer.
        d.bus = bus;
    }
    ~sysfs_parent()
    {
        d.bus = nullptr;
        device_del(&d);
    }
};

// A registered Ethernet-like device with every optional source of the message given.
struct full_dev {
    // The device's operations live in this configuration, and tests change them after registration
    // to alter what the next query does. It must therefore outlive the device. The destructor body
    // removes the device first; only then do the members go, the parent before the configuration.
    testdev::config cfg;
    sysfs_parent parent{"wiidev0", &link_test_bus};
    net_device *dev = nullptr;

    explicit full_dev(const char *name)
    {
        cfg.mtu = 1400;
        dev = testdev::alloc(cfg, name);
        if (!dev)
            return;
        // Operations and fields are filled in between allocation and registration, so that
        // registration already sees the finished device.
        cfg.ops.ndo_get_stats64 = op_get_stats64;
        cfg.ops.ndo_get_phys_port_id = op_port_id;
        cfg.ops.ndo_get_phys_port_name = op_port_name;
        dev->type = 1;
        dev->min_mtu = 68;
        dev->max_mtu = 9000;
        dev->group = 7;
        dev->needed_headroom = 16;
        dev->needed_tailroom = 4;
        dev->addr_len = 6;
        dev->addr_assign_type = 1; // random: the registration keeps perm_addr as set here
        dev_addr_set(dev, mac);
        std::memcpy(dev->broadcast, bcast, 6);
        std::memcpy(dev->perm_addr, perm, 6);
        dev->base_addr = 0x300;
        dev->irq = 5;
        dev->dma = 2;
        // Has to precede registration, which places the device's node below this parent. The
        // message's parent name and bus name come from here as well.
        SET_NETDEV_DEV(dev, &parent.d);
        int err = testdev::register_locked(dev);
        EXPECT_EQ(err, 0);
        rtnl_lock();
        EXPECT_EQ(netdev_name_node_alt_create(dev, "uplink-port"), 0);
        rtnl_unlock();
        // Success returns the number of characters stored, not 0: "to the switch" has 13.
        EXPECT_EQ(netif_set_alias(dev, "to the switch", 13), 13);
    }
    ~full_dev()
    {
        // The pointer is null when allocation failed, and there is nothing to remove then. Tests
        // assert on it right after construction.
        if (dev)
            net_test::remove_dev(dev);
    }
};

std::string le32(u32 v) { return bytes_of(&v, 4); }
std::string le16(u16 v) { return bytes_of(&v, 2); }
std::string u8s(u8 v) { return std::string(1, char(v)); }
// Name and text attributes include their terminating NUL. It is added as a one-character string
// because a "\0" literal would convert to an empty one.
std::string str0(const char *s) { return std::string(s) + std::string(1, '\0'); }

// Compares the full list by position, so an attribute that is added, dropped or moved fails here.
// Types are compared with their flag bits: the property list must carry the nested flag, while the
// per-family part and the XDP part must not.
TEST_F(link_env, get_answer_writes_every_attribute_in_order)
{
    full_dev d("lnkfull0");
    ASSERT_NE(d.dev, nullptr);
    int fd = route_socket();
    get_result r = get_link(fd, ifinfo(d.dev->ifindex));
    ASSERT_EQ(r.error, 0) << r.msg;
    const link_msg &l = r.link;
    EXPECT_EQ(l.h.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(l.h.nlmsg_flags, 0);
    EXPECT_EQ(l.h.nlmsg_seq, 5u);
    EXPECT_EQ(l.h.nlmsg_pid, nl_port(fd));
    EXPECT_EQ(l.ifm.ifi_family, 0);
    EXPECT_EQ(l.ifm.__ifi_pad, 0);
    EXPECT_EQ(l.ifm.ifi_type, 1);
    EXPECT_EQ(l.ifm.ifi_index, d.dev->ifindex);
    EXPECT_EQ(l.ifm.ifi_flags, 0u); // down, no flags of its own
    EXPECT_EQ(l.ifm.ifi_change, 0u);

    // The 64-bit counters as the driver gave them, then the first 24 cut to 32 bits.
    u64 wide[25] = {11, 12, 0x100000005ull};
    // Counters are addressed by their position in the statistics structure: 0 to 2 are packets in,
    // packets out and bytes in, 23 is rx_nohandler and 24 rx_otherhost_dropped. The 32-bit form
    // has 24 entries, so the value 25 at position 24 appears in the wide form alone.
    wide[23] = 24;
    wide[24] = 25;
    u32 narrow[24] = {11, 12, 5};
    narrow[23] = 24;
    // Zeroed as a whole first, because the comparison is over raw bytes and takes in the unset
    // fields and any padding.
    rtnl_link_ifmap map = {};
    map.base_addr = 0x300;
    map.irq = 5;
    map.dma = 2;
    const std::vector<attribute> want = {
        {IFLA_IFNAME, str0("lnkfull0")},
        {IFLA_TXQLEN, le32(1000)},
        {IFLA_OPERSTATE, u8s(IF_OPER_DOWN)},
        {IFLA_LINKMODE, u8s(0)},
        {IFLA_NETNS_IMMUTABLE, u8s(0)},
        {IFLA_MTU, le32(1400)},
        {IFLA_MIN_MTU, le32(68)},
        {IFLA_MAX_MTU, le32(9000)},
        {IFLA_GROUP, le32(7)},
        {IFLA_PROMISCUITY, le32(0)},
        {IFLA_ALLMULTI, le32(0)},
        {IFLA_NUM_TX_QUEUES, le32(1)},
        {IFLA_GSO_MAX_SEGS, le32(65535)},
        {IFLA_GSO_MAX_SIZE, le32(65536)},
        {IFLA_GRO_MAX_SIZE, le32(65536)},
        {IFLA_GSO_IPV4_MAX_SIZE, le32(65536)},
        {IFLA_GRO_IPV4_MAX_SIZE, le32(65536)},
        {IFLA_TSO_MAX_SIZE, le32(65536)},
        {IFLA_TSO_MAX_SEGS, le32(65535)},
        {IFLA_MAX_PACING_OFFLOAD_HORIZON, le32(0)},
        {IFLA_CARRIER, u8s(1)},
        {IFLA_IFALIAS, str0("to the switch")},
        {IFLA_CARRIER_CHANGES, le32(0)},
        {IFLA_CARRIER_UP_COUNT, le32(0)},
        {IFLA_CARRIER_DOWN_COUNT, le32(0)},
        {IFLA_HEADROOM, le16(16)},
        {IFLA_TAILROOM, le16(4)},
        {IFLA_PROTO_DOWN, u8s(0)},
        {IFLA_ADDRESS, bytes_of(mac, 6)},
        {IFLA_BROADCAST, bytes_of(bcast, 6)},
        {IFLA_PHYS_PORT_ID, "\xa1\xa2\xa3"},
        {IFLA_PHYS_PORT_NAME, str0("p0")},
        {IFLA_STATS64, bytes_of(wide, sizeof(wide))},
        {IFLA_STATS, bytes_of(narrow, sizeof(narrow))},
        {IFLA_XDP, attr(IFLA_XDP_ATTACHED, u8s(0))},
        {IFLA_PERM_ADDRESS, bytes_of(perm, 6)},
        {IFLA_QDISC, str0("noop")},
        {IFLA_AF_SPEC, ""},
        {IFLA_MAP, bytes_of(&map, sizeof(map))},
        {IFLA_PROP_LIST | NLA_F_NESTED, attr_str(IFLA_ALT_IFNAME, "uplink-port")},
        {IFLA_PARENT_DEV_NAME, str0("wiidev0")},
        {IFLA_PARENT_DEV_BUS_NAME, str0("testbus")},
        {IFLA_DEVLINK_PORT | NLA_F_NESTED, ""},
        {IFLA_DPLL_PIN | NLA_F_NESTED, ""},
    };
    // Fatal on purpose: the loop below indexes both lists by the same counter, and a shorter
    // answer would be read past its end.
    ASSERT_EQ(l.attrs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(l.attrs[i].type, want[i].type) << "attribute #" << i;
        EXPECT_EQ(l.attrs[i].payload, want[i].payload) << "attribute #" << i << " type " << want[i].type;
    }
    // The message fits the estimate the buffer was allocated from.
    EXPECT_LE(l.raw.size(), size_t(nlmsg_total_size(int(if_nlmsg_size(d.dev, 0)))));
    close_now(fd);
}

// The expected sums are spelled out part by part, so a change to one part of the estimate shows
// which term moved. For the full device the base is 872 + 8 + 136 + 12 + 12 = 1040, which gives
// 1360 with statistics and 1056 without. Each 12 is seven characters, a NUL and the 4-byte header.
TEST_F(link_env, size_estimate_follows_the_rule)
{
    full_dev d("lnkest0");
    ASSERT_NE(d.dev, nullptr);
    // 872; per-family 8 (no family in this program has a size operation); one alternative name
    // 132 + 4; parent and bus names align(7 + 5) each; statistics 320 or 16.
    const size_t base = 872 + 8 + 136 + 12 + 12;
    EXPECT_EQ(if_nlmsg_size(d.dev, 0), base + 320);
    EXPECT_EQ(if_nlmsg_size(d.dev, RTEXT_FILTER_SKIP_STATS), base + 16);
    // The VF mask: 4, and the VF part's 4 for a parent without virtual functions.
    EXPECT_EQ(if_nlmsg_size(d.dev, RTEXT_FILTER_VF), base + 320 + 4 + 4);

    // With a VF-port query the port part is 116 for a parent without functions.
    d.cfg.ops.ndo_get_vf_port = [](net_device *, int, skbuff *) { return 0; };
    // The operation is installed on the live device, and the very next estimate takes it into
    // account: 1360 + 8 becomes 1484. It is taken out again below so that the device is torn down
    // with the operations it was registered with.
    EXPECT_EQ(if_nlmsg_size(d.dev, RTEXT_FILTER_VF), base + 320 + 4 + 4 + 116);
    d.cfg.ops.ndo_get_vf_port = nullptr;

    // A plain device: no names beyond its own, no parent.
    testdev::config cfg;
    net_device *plain = net_test::add_dev(&init_net, cfg, "lnkest1");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(if_nlmsg_size(plain, 0), 872u + 8 + 320);
    // Without a parent the mask adds only the 4 for the count: 1200 becomes 1204. The VF part's
    // own 4 needs a parent device, as in the case above.
    EXPECT_EQ(if_nlmsg_size(plain, RTEXT_FILTER_VF), 872u + 4 + 8 + 320);
    net_test::remove_dev(plain);
}

TEST_F(link_env, get_with_the_vf_mask_adds_the_vf_count_and_list)
{
    full_dev d("lnkvf0");
    ASSERT_NE(d.dev, nullptr);
    int fd = route_socket();
    get_result r = get_link(fd, ifinfo(d.dev->ifindex) + attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_VF));
    ASSERT_EQ(r.error, 0) << r.msg;
    std::vector<u16> t = r.link.types();
    auto stats = std::find(t.begin(), t.end(), IFLA_STATS);
    ASSERT_NE(stats, t.end());
    // Counts the statistics attribute itself, so four entries make stats[1] to stats[3] valid to
    // read.
    ASSERT_GE(t.end() - stats, 4);
    // The parent's bus has no num_vf operation, so the count is 0, yet both the count and an empty
    // list are sent.
    EXPECT_EQ(stats[1], IFLA_NUM_VF);
    EXPECT_EQ(stats[2], IFLA_VFINFO_LIST);
    EXPECT_EQ(stats[3], IFLA_XDP);
    EXPECT_EQ(u32_of(r.link.find(IFLA_NUM_VF)->payload), 0u);
    EXPECT_EQ(r.link.find(IFLA_VFINFO_LIST)->payload, "");
    EXPECT_EQ(r.link.find(IFLA_VFINFO_LIST)->type, IFLA_VFINFO_LIST); // no nested flag

    // Without statistics: neither 23 nor 7.
    r = get_link(fd, ifinfo(d.dev->ifindex) + attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.link.find(IFLA_STATS64), nullptr);
    EXPECT_EQ(r.link.find(IFLA_STATS), nullptr);
    close_now(fd);
}

TEST_F(link_env, driver_query_failure_fails_the_get_and_unsupported_leaves_the_attribute_out)
{
    full_dev d("lnkdrv0");
    ASSERT_NE(d.dev, nullptr);
    int fd = route_socket();
    // The switch id query is absent (-EOPNOTSUPP): no attribute 36.
    get_result r = get_link(fd, ifinfo(d.dev->ifindex));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.link.find(IFLA_PHYS_SWITCH_ID), nullptr);
    // Any other error ends the message: the answer is refused, nothing half-written goes out.
    d.cfg.ops.ndo_get_port_parent_id = op_parent_id_fails;
    {
        warn_capture w;
        r = get_link(fd, ifinfo(d.dev->ifindex));
    }
    // The driver returned -EIO, but the requester sees -EMSGSIZE: the writer's failure is reported
    // the same way whatever the driver's own code was.
    EXPECT_EQ(r.error, -EMSGSIZE);
    // Put back before the full_dev goes out of scope, since removing a device is announced with a
    // link message too and would run into the same failing query.
    d.cfg.ops.ndo_get_port_parent_id = nullptr;
    close_now(fd);
}

TEST_F(link_env, down_device_reports_operational_state_2_and_no_address_means_no_addresses)
{
    testdev::config cfg;
    cfg.xmit = true;
    net_device *dev = net_test::add_dev(&init_net, cfg, "lnkop0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // Sets the stored state to up while the device is down. The answer must still say down, so the
    // writer cannot simply copy the field. Once the device has been brought up below, the same
    // request reports up.
    dev->operstate = IF_OPER_UP;
    get_result r = get_link(fd, ifinfo(dev->ifindex));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.link.find(IFLA_OPERSTATE)->payload, u8s(IF_OPER_DOWN));
    EXPECT_EQ(r.link.find(IFLA_ADDRESS), nullptr);
    EXPECT_EQ(r.link.find(IFLA_BROADCAST), nullptr);
    EXPECT_EQ(r.link.find(IFLA_PERM_ADDRESS), nullptr);
    // The link's index is its own: no attribute 5.
    EXPECT_EQ(r.link.find(IFLA_LINK), nullptr);
    EXPECT_EQ(r.link.find(IFLA_MASTER), nullptr);

    ASSERT_EQ(testdev::up(dev), 0);
    r = get_link(fd, ifinfo(dev->ifindex));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.link.find(IFLA_OPERSTATE)->payload, u8s(IF_OPER_UP));
    testdev::down(dev);
    close_now(fd);
    net_test::remove_dev(dev);
}

// All three requests use one socket and the default sequence number, so the netlink headers agree
// too and the raw messages can be compared whole.
TEST_F(link_env, get_by_index_name_and_alternative_name_answer_the_same_message)
{
    full_dev d("lnkget0");
    ASSERT_NE(d.dev, nullptr);
    int fd = route_socket();
    get_result by_index = get_link(fd, ifinfo(d.dev->ifindex));
    // Inside this test the local by_name hides the helper function of that name.
    get_result by_name = get_link(fd, ifinfo(0) + attr_str(IFLA_IFNAME, "lnkget0"));
    get_result by_alt = get_link(fd, ifinfo(0) + attr_str(IFLA_ALT_IFNAME, "uplink-port"));
    ASSERT_EQ(by_index.error, 0);
    ASSERT_EQ(by_name.error, 0) << by_name.msg;
    ASSERT_EQ(by_alt.error, 0) << by_alt.msg;
    EXPECT_EQ(by_index.link.raw, by_name.link.raw);
    EXPECT_EQ(by_index.link.raw, by_alt.link.raw);
    // A positive index wins over a name.
    get_result both = get_link(fd, ifinfo(d.dev->ifindex) + attr_str(IFLA_IFNAME, "nosuchdev"));
    EXPECT_EQ(both.link.raw, by_index.link.raw);
    close_now(fd);
}

// An empty msg means that the text is not compared, only the error code. The body holds everything
// behind the netlink header.
struct get_error_case {
    const char *what;
    bool strict;
    std::string body;
    int error;
    const char *msg;
};

TEST_F(link_env, get_refusals_and_their_texts)
{
    full_dev d("lnkerr0");
    ASSERT_NE(d.dev, nullptr);
    int idx = d.dev->ifindex;
    // Strict rows each change one thing in an otherwise valid request, so the refusal can only
    // come from that thing. Two short-header rows give the same text because the length check
    // applies with and without strict checking. The sixteen-character name must fail with -ERANGE,
    // not with the -ENODEV of a name that is merely unknown.
    const get_error_case cases[] = {
        {"neither index nor name", false, ifinfo(0), -EINVAL, ""},
        {"unknown name", false, ifinfo(0) + attr_str(IFLA_IFNAME, "nosuchdev"), -ENODEV, ""},
        {"unknown alternative name", false, ifinfo(0) + attr_str(IFLA_ALT_IFNAME, "nosuchalt"), -ENODEV, ""},
        {"unknown index", false, ifinfo(0x7ffffff0), -ENODEV, ""},
        {"short header", false, std::string(4, '\0'), -EINVAL, "Invalid header for get link"},
        {"short header, strict", true, std::string(8, '\0'), -EINVAL, "Invalid header for get link"},
        {"namespace by process", false, ifinfo(idx) + attr_u32(IFLA_NET_NS_PID, 1), -EOPNOTSUPP,
         "specified netns attribute not supported"},
        {"namespace by descriptor", false, ifinfo(idx) + attr_u32(IFLA_NET_NS_FD, 3), -EOPNOTSUPP,
         "specified netns attribute not supported"},
        {"unknown target namespace id", false, ifinfo(idx) + attr_u32(IFLA_TARGET_NETNSID, 77), -EINVAL, ""},
        {"strict: MTU attribute", true, ifinfo(idx) + attr_u32(IFLA_MTU, 1500), -EINVAL,
         "Unsupported attribute in get link request"},
        {"strict: header flags", true, ifinfo(idx, 0, 0, 0, 1), -EINVAL,
         "Invalid values in header for get link request"},
        {"strict: header type", true, ifinfo(idx, 0, 0, 1), -EINVAL, "Invalid values in header for get link request"},
        {"strict: header pad", true, ifinfo(idx, 0, 1), -EINVAL, "Invalid values in header for get link request"},
        {"strict: change mask", true, ifinfo(idx, 0, 0, 0, 0, 1), -EINVAL,
         "Invalid values in header for get link request"},
        {"strict: attribute above the last type", true, ifinfo(idx) + attr_u32(IFLA_MAX + 1, 0), -EINVAL, ""},
        {"output-only attribute", false, ifinfo(idx) + attr(IFLA_PERM_ADDRESS, std::string(6, '\1')), -EINVAL, ""},
        {"name too long", false, ifinfo(0) + attr_str(IFLA_IFNAME, "sixteen-chars-xx"), -ERANGE, ""},
    };
    // Each row gets a socket of its own, since the strict option stays set on a socket and would
    // change the outcome of the liberal rows after it.
    for (const auto &c : cases) {
        int fd = route_socket();
        if (c.strict)
            ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
        get_result r = get_link(fd, c.body);
        EXPECT_EQ(r.error, c.error) << c.what;
        if (*c.msg)
            EXPECT_EQ(r.msg, c.msg) << c.what;
        close_now(fd);
    }
}

// The counterpart to the strict refusals: name, alternative name and extension mask are attributes
// that strict checking lets through, and the mask still takes effect, as the missing statistics
// show.
TEST_F(link_env, strict_get_takes_name_mask_and_alternative_name)
{
    full_dev d("lnkstr0");
    ASSERT_NE(d.dev, nullptr);
    int fd = route_socket();
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    get_result r = get_link(fd, ifinfo(0) + attr_str(IFLA_IFNAME, "lnkstr0") +
                                    attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS));
    ASSERT_EQ(r.error, 0) << r.msg;
    EXPECT_EQ(r.link.ifm.ifi_index, d.dev->ifindex);
    EXPECT_EQ(r.link.find(IFLA_STATS64), nullptr);
    r = get_link(fd, ifinfo(0) + attr_str(IFLA_ALT_IFNAME, "uplink-port"));
    ASSERT_EQ(r.error, 0) << r.msg;
    // Liberal: the same MTU attribute that strict checking refuses is ignored.
    int lib = route_socket();
    // Uses a second socket because strict checking was switched on for the first one.
    r = get_link(lib, ifinfo(d.dev->ifindex) + attr_u32(IFLA_MTU, 1500));
    EXPECT_EQ(r.error, 0) << r.msg;
    close_now(lib);
    close_now(fd);
}

// Declared here because a test below already listens for events, while the definition stands with
// the event tests.
std::vector<link_msg> heard_for(int fd, const char *name);

// ---- virtual functions, link kinds and per-family attributes ------------------------------------

int two_vfs(device *) { return 2; }
constexpr bus_type vf_bus = {.name = "vfbus", .num_vf = two_vfs};

// Function 0 is described, function 1 is refused (and left out).
int op_vf_config(net_device *, int vf, ifla_vf_info *ivf)
{
    if (vf == 1)
        return -EINVAL;
    // What the writer preset before asking.
    EXPECT_EQ(ivf->spoofchk, u32(-1));
    EXPECT_EQ(ivf->rss_query_en, u32(-1));
    EXPECT_EQ(ivf->trusted, u32(-1));
    // The protocol is kept in network byte order, so 0x8100 has to appear in the message as the
    // bytes 81 00. The driver leaves this preset alone, and the test for the VLAN list finds
    // exactly those two bytes.
    EXPECT_EQ(be16_to_cpu(ivf->vlan_proto), 0x8100);
    ivf->vf = u32(vf);
    ivf->mac[0] = 0x0a;
    ivf->vlan = 10;
    ivf->qos = 3;
    ivf->min_tx_rate = 100;
    ivf->max_tx_rate = 200;
    ivf->linkstate = 2;
    return 0;
}

// Sets the first and the last of the counters the message carries. If the two arrive in their
// places, neither end of the nest was cut or shifted.
int op_vf_stats(net_device *, int, ifla_vf_stats *st)
{
    st->rx_packets = 1;
    st->tx_dropped = 8;
    return 0;
}

// The device's own port answers; function 0 fails quietly, function 1 answers.
int op_vf_port(net_device *, int vf, skbuff *skb)
{
    if (vf == 0)
        return -EIO;
    // The value is derived from the function number so that the answers can be told apart:
    // function 1 gives 3. The device's own port is asked for with the number -1 and gives 1.
    return nla_put_u8(skb, IFLA_PORT_REQUEST, u8(vf + 2));
}

TEST_F(link_env, virtual_functions_and_ports_of_a_parent_that_has_them)
{
    testdev::config cfg;
    net_device *dev = testdev::alloc(cfg, "lnkvfs0");
    ASSERT_NE(dev, nullptr);
    cfg.ops.ndo_get_vf_config = op_vf_config;
    cfg.ops.ndo_get_vf_stats = op_vf_stats;
    cfg.ops.ndo_get_vf_port = op_vf_port;
    dev->addr_len = 6;
    dev_addr_set(dev, mac);
    std::memcpy(dev->broadcast, bcast, 6);
    // Declared after the device was allocated but destroyed only at the end of the test, after the
    // explicit removal of the device whose node lies below it.
    sysfs_parent parent("vfpar", &vf_bus);
    SET_NETDEV_DEV(dev, &parent.d);
    ASSERT_EQ(testdev::register_locked(dev), 0);

    // 872 + 4; VF part 4 + 196 * 2 + 100 * 2; port part 116 * 2 + 124; per-family 8; parent
    // names align(5 + 5) + align(5 + 5); statistics 320.
    EXPECT_EQ(if_nlmsg_size(dev, RTEXT_FILTER_VF), 872u + 4 + 4 + 392 + 200 + 356 + 8 + 12 + 12 + 320);

    int fd = route_socket();
    get_result r = get_link(fd, ifinfo(dev->ifindex) + attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_VF));
    ASSERT_EQ(r.error, 0) << r.msg;
    // The estimate is an upper bound: it sums to 2180 and counts room for both functions, although
    // the message leaves out the refused one and the port that failed.
    EXPECT_LE(r.link.raw.size(), size_t(nlmsg_total_size(int(if_nlmsg_size(dev, RTEXT_FILTER_VF)))));
    std::vector<u16> t = r.link.types();
    auto at = std::find(t.begin(), t.end(), IFLA_NUM_VF);
    ASSERT_NE(at, t.end());
    // Five entries must be present before the range from at to at + 5 is copied.
    ASSERT_GE(t.end() - at, 5);
    EXPECT_EQ(std::vector<u16>(at, at + 5),
              (std::vector<u16>{IFLA_NUM_VF, IFLA_VFINFO_LIST, IFLA_PORT_SELF, IFLA_VF_PORTS, IFLA_XDP}));
    EXPECT_EQ(u32_of(r.link.find(IFLA_NUM_VF)->payload), 2u);

    std::vector<attribute> list = parse_attrs(r.link.find(IFLA_VFINFO_LIST)->payload);
    ASSERT_EQ(list.size(), 1u); // the refused function is left out
    EXPECT_EQ(list[0].type, IFLA_VF_INFO);
    std::vector<attribute> vf = parse_attrs(list[0].payload);
    std::vector<u16> vt;
    for (auto &a : vf)
        vt.push_back(a.type);
    EXPECT_EQ(vt, (std::vector<u16>{IFLA_VF_MAC, IFLA_VF_BROADCAST, IFLA_VF_VLAN, IFLA_VF_RATE, IFLA_VF_TX_RATE,
                                    IFLA_VF_SPOOFCHK, IFLA_VF_LINK_STATE, IFLA_VF_RSS_QUERY_EN, IFLA_VF_TRUST,
                                    IFLA_VF_VLAN_LIST, IFLA_VF_STATS}));
    ASSERT_EQ(vf.size(), 11u);
    // The address entry is a 4-byte function number, 0 here, followed by a 32-byte address field.
    // The driver's single byte 0x0a therefore lands at offset 4.
    std::string mac36(36, '\0');
    mac36[4] = 0x0a;
    EXPECT_EQ(vf[0].payload, mac36);
    std::string b32(32, '\0');
    // The broadcast entry has no function number in front, just the 32-byte field, and its six
    // bytes are those of the parent device's broadcast address.
    b32.replace(0, 6, bytes_of(bcast, 6));
    EXPECT_EQ(vf[1].payload, b32);
    EXPECT_EQ(vf[2].payload, le32(0) + le32(10) + le32(3));
    EXPECT_EQ(vf[3].payload, le32(0) + le32(100) + le32(200));
    EXPECT_EQ(vf[4].payload, le32(0) + le32(200));
    // The driver did not touch the spoof check setting, so the preset of all ones goes out
    // unchanged as its answer.
    EXPECT_EQ(vf[5].payload, le32(0) + le32(u32(-1)));
    EXPECT_EQ(vf[6].payload, le32(0) + le32(2));
    // The entry is 16 bytes: function 0, VLAN 10, priority 3, then 81 00 for the protocol and two
    // zero bytes that fill up the structure. The zero byte is appended separately because a
    // literal would end at it.
    EXPECT_EQ(vf[9].payload, attr(IFLA_VF_VLAN_INFO, le32(0) + le32(10) + le32(3) + "\x81" + std::string(1, '\0') +
                                                          le16(0)));
    std::vector<attribute> st = parse_attrs(vf[10].payload);
    std::vector<u16> stt;
    for (auto &a : st)
        stt.push_back(a.type);
    // The numbering skips 6, so the eighth entry is type 8 and st[7] holds the dropped count of 8.
    EXPECT_EQ(stt, (std::vector<u16>{0, 1, 2, 3, 4, 5, 7, 8}));
    ASSERT_EQ(st.size(), 8u);
    u64 one = 1, eight = 8;
    EXPECT_EQ(st[0].payload, bytes_of(&one, 8));
    EXPECT_EQ(st[7].payload, bytes_of(&eight, 8));

    // The device's own port, then function 1's (function 0's failure dropped only its nest).
    EXPECT_EQ(r.link.find(IFLA_PORT_SELF)->payload, attr(IFLA_PORT_REQUEST, u8s(1)));
    std::vector<attribute> ports = parse_attrs(r.link.find(IFLA_VF_PORTS)->payload);
    ASSERT_EQ(ports.size(), 1u);
    // The nest names its function first, 1, and then carries the driver's answer, 1 + 2 = 3.
    EXPECT_EQ(ports[0].payload, attr_u32(IFLA_PORT_VF, 1) + attr(IFLA_PORT_REQUEST, u8s(3)));

    // Without the VF mask none of it.
    r = get_link(fd, ifinfo(dev->ifindex));
    EXPECT_EQ(r.link.find(IFLA_NUM_VF), nullptr);
    EXPECT_EQ(r.link.find(IFLA_PORT_SELF), nullptr);
    close_now(fd);
    net_test::remove_dev(dev);
}

// A link kind whose devices carry a data attribute, and whose slaves carry another.
size_t kind_size(const net_device *) { return 8; }
// Writes a 4-byte value behind a 4-byte attribute header, which is exactly the 8 that kind_size
// announces. The size operation must cover what is written here, or the message may outgrow the
// buffer allocated from the estimate.
int kind_fill(skbuff *skb, const net_device *) { return nla_put_u32(skb, 1, 0xabcd); }
size_t kind_slave_size(const net_device *, const net_device *) { return 8; }
// Sends the slave's own index, so the test can tell that the writer passed the slave and the
// master in the right order.
int kind_fill_slave(skbuff *skb, const net_device *, const net_device *slave)
{
    return nla_put_u32(skb, 2, u32(slave->ifindex));
}
link_kind_ops test_kind = {.kind = "lnkkind",
                           .get_size = kind_size,
                           .fill_info = kind_fill,
                           .get_slave_size = kind_slave_size,
                           .fill_slave_info = kind_fill_slave};

TEST_F(link_env, link_kind_information_size_and_kind_filter)
{
    ASSERT_EQ(rtnl_link_register(&test_kind), 0);
    testdev::config ck, cs;
    net_device *kdev = testdev::alloc(ck, "lnkknd0");
    ASSERT_NE(kdev, nullptr);
    // Set before registration so that the device has its kind from its first announcement on.
    kdev->rtnl_link_ops = &test_kind;
    ASSERT_EQ(testdev::register_locked(kdev), 0);
    net_device *slave = net_test::add_dev(&init_net, cs, "lnkksl0");
    ASSERT_NE(slave, nullptr);
    // Linking and unlinking devices both need the rtnl lock held.
    rtnl_lock();
    ASSERT_EQ(netdev_master_upper_dev_link(slave, kdev, nullptr, nullptr, nullptr), 0);
    rtnl_unlock();

    // Kind: align(7 + 5) + 16 + 8.  The slave has no kind of its own, so no kind part.
    EXPECT_EQ(if_nlmsg_size(kdev, 0), 872u + 12 + 24 + 8 + 320);
    EXPECT_EQ(if_nlmsg_size(slave, 0), 872u + 8 + 320);

    int fd = route_socket();
    get_result r = get_link(fd, ifinfo(kdev->ifindex));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.link.find(IFLA_LINKINFO)->payload,
              attr_str(IFLA_INFO_KIND, "lnkkind") + attr(IFLA_INFO_DATA, attr_u32(1, 0xabcd)));
    std::vector<u16> t = r.link.types();
    auto at = std::find(t.begin(), t.end(), IFLA_LINKINFO);
    ASSERT_NE(at, t.end());
    // The attribute just before the link kind is the XDP one, which fixes the kind's place in the
    // message without listing the rest.
    EXPECT_EQ(at[-1], IFLA_XDP);
    // The slave: its master's kind and the slave data for it.
    r = get_link(fd, ifinfo(slave->ifindex));
    ASSERT_EQ(r.error, 0);
    ASSERT_NE(r.link.find(IFLA_LINKINFO), nullptr);
    EXPECT_EQ(r.link.find(IFLA_LINKINFO)->payload,
              attr_str(IFLA_INFO_SLAVE_KIND, "lnkkind") + attr(IFLA_INFO_SLAVE_DATA, attr_u32(2, u32(slave->ifindex))));
    EXPECT_EQ(u32_of(r.link.find(IFLA_MASTER)->payload), u32(kdev->ifindex));

    // A registered kind filters the dump to its devices.
    dump_result d = dump_links(fd, ifinfo(0) + attr(IFLA_LINKINFO, attr_str(IFLA_INFO_KIND, "lnkkind")));
    ASSERT_TRUE(d.done);
    // The slave is not in the result although its message mentions the kind: the filter goes by a
    // device's own kind, not by its master's.
    ASSERT_EQ(d.links.size(), 1u);
    EXPECT_EQ(d.links[0].name(), "lnkknd0");
    // The interrupted flag is masked out here and in the other dump tests, as it depends on
    // whether the device list changed during the dump and not on the filter.
    EXPECT_EQ(d.links[0].h.nlmsg_flags & ~NLM_F_DUMP_INTR, NLM_F_MULTI | NLM_F_DUMP_FILTERED);
    close_now(fd);

    // Undone in reverse: first the link between the devices, then the devices, and last the kind,
    // which must not disappear while a device still points to it.
    rtnl_lock();
    netdev_upper_dev_unlink(slave, kdev);
    rtnl_unlock();
    net_test::remove_dev(slave);
    net_test::remove_dev(kdev);
    rtnl_link_unregister(&test_kind);
}

TEST_F(link_env, device_being_assembled_by_a_link_request_is_not_announced)
{
    testdev::config cfg;
    net_device *dev = testdev::alloc(cfg, "lnkasm0");
    ASSERT_NE(dev, nullptr);
    dev->rtnl_link_ops = &test_kind;
    // Marks the device as still being set up by a link request. The state is never cleared in this
    // test, so neither the registration nor the removal may reach the listener.
    dev->rtnl_link_state = 1;
    // Opened before the registration, as a message sent earlier would be missed and the test would
    // pass for the wrong reason.
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    ASSERT_EQ(testdev::register_locked(dev), 0);
    EXPECT_TRUE(heard_for(listener, "lnkasm0").empty());
    net_test::remove_dev(dev);
    EXPECT_TRUE(heard_for(listener, "lnkasm0").empty());
    close_now(listener);
}

// Two families: one that writes an attribute, one with nothing to say.
int af_fill(skbuff *skb, const net_device *, u32) { return nla_put_u32(skb, 1, 77); }
size_t af_size(const net_device *, u32) { return 8; }
int af_nodata(skbuff *, const net_device *, u32) { return -ENODATA; }
// Announces 20 bytes for a family that then writes nothing. The estimate has to count them all the
// same, since it is made before anything is written.
size_t af_size_big(const net_device *, u32) { return 20; }

TEST_F(link_env, per_family_attributes_in_registration_order)
{
    rtnl_af_ops speaks = {};
    speaks.family = 44;
    speaks.fill_link_af = af_fill;
    speaks.get_link_af_size = af_size;
    rtnl_af_ops silent = {};
    silent.family = 45;
    silent.fill_link_af = af_nodata;
    silent.get_link_af_size = af_size_big;
    ASSERT_EQ(rtnl_af_register(&speaks), 0);
    ASSERT_EQ(rtnl_af_register(&silent), 0);
    testdev::config cfg;
    net_device *dev = net_test::add_dev(&init_net, cfg, "lnkaf0");
    ASSERT_NE(dev, nullptr);
    // Each registered family adds its size and 8 more, 16 for the first and 28 for the second, so
    // the sum is 1244.
    EXPECT_EQ(if_nlmsg_size(dev, 0), 872u + 8 + (8 + 8) + (8 + 20) + 320);
    int fd = route_socket();
    get_result r = get_link(fd, ifinfo(dev->ifindex));
    ASSERT_EQ(r.error, 0);
    // Only family 44 shows up. The other one answered -ENODATA, which neither fails the message
    // nor leaves an empty nest behind.
    EXPECT_EQ(r.link.find(IFLA_AF_SPEC)->payload, attr(44, attr_u32(1, 77)));
    close_now(fd);
    net_test::remove_dev(dev);
    // Must not be skipped: the size tests count on no family with a size operation being
    // registered, and one left behind would raise their sums.
    rtnl_af_unregister(&silent);
    rtnl_af_unregister(&speaks);
}

// ---- dumps ---------------------------------------------------------------------------------------

TEST_F(link_env, dump_lists_devices_in_index_order_with_the_get_answer_and_multi_flag)
{
    full_dev a("lnkdmp0");
    testdev::config cfg;
    net_device *b = net_test::add_dev(&init_net, cfg, "lnkdmp1");
    ASSERT_NE(a.dev, nullptr);
    ASSERT_NE(b, nullptr);
    int fd = route_socket();
    dump_result r = dump_links(fd, ifinfo(0));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    // Requiring each index to be strictly greater than the last one checks the order and also
    // rules out a device listed twice.
    int last = 0;
    for (const link_msg &l : r.links) {
        EXPECT_GT(l.ifm.ifi_index, last);
        last = l.ifm.ifi_index;
        EXPECT_EQ(l.h.nlmsg_flags & ~NLM_F_DUMP_INTR, NLM_F_MULTI);
        EXPECT_EQ(l.h.nlmsg_type, RTM_NEWLINK);
        EXPECT_EQ(l.h.nlmsg_seq, 9u);
    }
    const link_msg *la = by_name(r.links, "lnkdmp0");
    ASSERT_NE(la, nullptr);
    ASSERT_NE(by_name(r.links, "lnkdmp1"), nullptr);
    // The entry carries what the get answer carries.
    get_result g = get_link(fd, ifinfo(a.dev->ifindex));
    // The netlink headers differ by design, with sequence 9 and the multi flag here against
    // sequence 5 and no flags there. The comparison therefore starts behind them, at the link
    // header.
    EXPECT_EQ(la->raw.substr(sizeof(nlmsghdr)), g.link.raw.substr(sizeof(nlmsghdr)));

    // Old programs send the family byte alone: the same list.
    dump_result old = dump_links(fd, std::string(4, '\0'));
    ASSERT_TRUE(old.done);
    // Only the number of links is compared, which is enough to show that the short header neither
    // filtered nor refused anything.
    EXPECT_EQ(old.links.size(), r.links.size());
    close_now(fd);
    net_test::remove_dev(b);
}

struct dump_error_case {
    const char *what;
    std::string body;
    const char *msg;
};

TEST_F(link_env, strict_dump_refusals_and_their_texts)
{
    const dump_error_case cases[] = {
        {"short header", std::string(4, '\0'), "Invalid header for link dump"},
        {"header pad", ifinfo(0, 0, 1), "Invalid values in header for link dump request"},
        {"header type", ifinfo(0, 0, 0, 1), "Invalid values in header for link dump request"},
        {"header flags", ifinfo(0, 0, 0, 0, 1), "Invalid values in header for link dump request"},
        {"change mask", ifinfo(0, 0, 0, 0, 0, 1), "Invalid values in header for link dump request"},
        {"index", ifinfo(3), "Filter by device index not supported for link dumps"},
        {"MTU attribute", ifinfo(0) + attr_u32(IFLA_MTU, 1500), "Unsupported attribute in link dump request"},
        {"unknown target namespace", ifinfo(0) + attr_u32(IFLA_TARGET_NETNSID, 77),
         "Invalid target network namespace id"},
    };
    // The text is compared in each row here, so every new row needs a real message; an empty one
    // would demand that no text was sent.
    for (const auto &c : cases) {
        int fd = route_socket();
        ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
        dump_result r = dump_links(fd, c.body);
        EXPECT_TRUE(r.done) << c.what;
        EXPECT_EQ(r.error, -EINVAL) << c.what;
        EXPECT_EQ(r.msg, c.msg) << c.what;
        EXPECT_TRUE(r.links.empty()) << c.what;
        close_now(fd);
    }
    // Without strict checking the same requests are dumped unfiltered.
    int fd = route_socket();
    // Index 3, a pad of 1 and an MTU attribute would each be refused under strict checking. Here
    // the three together still give a complete dump.
    dump_result r = dump_links(fd, ifinfo(3, 0, 1) + attr_u32(IFLA_MTU, 1500));
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    close_now(fd);
}

TEST_F(link_env, master_filter_and_its_flag)
{
    testdev::config cm, cs, cf;
    net_device *master = net_test::add_dev(&init_net, cm, "lnkmst0");
    net_device *slave = net_test::add_dev(&init_net, cs, "lnkslv0");
    net_device *free_dev = net_test::add_dev(&init_net, cf, "lnkfre0");
    ASSERT_TRUE(master && slave && free_dev);
    rtnl_lock();
    // Makes the second device the slave of the first, so that of the three one has a master and
    // the other two have none.
    ASSERT_EQ(netdev_master_upper_dev_link(slave, master, nullptr, nullptr, nullptr), 0);
    rtnl_unlock();
    int fd = route_socket();

    // All 32 bits set: only devices without a master, each flagged as filtered.
    dump_result r = dump_links(fd, ifinfo(0) + attr_u32(IFLA_MASTER, 0xffffffffu));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    EXPECT_NE(by_name(r.links, "lnkmst0"), nullptr);
    EXPECT_NE(by_name(r.links, "lnkfre0"), nullptr);
    EXPECT_EQ(by_name(r.links, "lnkslv0"), nullptr);
    for (const link_msg &l : r.links) {
        EXPECT_EQ(l.h.nlmsg_flags & ~NLM_F_DUMP_INTR, NLM_F_MULTI | NLM_F_DUMP_FILTERED);
        EXPECT_EQ(l.find(IFLA_MASTER), nullptr);
    }
    // A master's index: its slaves only, naming it.
    r = dump_links(fd, ifinfo(0) + attr_u32(IFLA_MASTER, u32(master->ifindex)));
    // Fatal, as the checks below read the first entry directly.
    ASSERT_EQ(r.links.size(), 1u);
    EXPECT_EQ(r.links[0].name(), "lnkslv0");
    EXPECT_EQ(u32_of(r.links[0].find(IFLA_MASTER)->payload), u32(master->ifindex));
    EXPECT_EQ(r.links[0].h.nlmsg_flags & ~NLM_F_DUMP_INTR, NLM_F_MULTI | NLM_F_DUMP_FILTERED);
    // A kind no one registered filters nothing, and sets no filter flag.
    r = dump_links(fd, ifinfo(0) + attr(IFLA_LINKINFO, attr_str(IFLA_INFO_KIND, "nosuchkind")));
    // The slave is missing from the dump of masterless devices above, so finding it here shows
    // that no filter is in effect.
    EXPECT_NE(by_name(r.links, "lnkslv0"), nullptr);
    for (const link_msg &l : r.links)
        EXPECT_EQ(l.h.nlmsg_flags & ~NLM_F_DUMP_INTR, NLM_F_MULTI);
    close_now(fd);

    // The link is taken down before either device is removed.
    rtnl_lock();
    netdev_upper_dev_unlink(slave, master);
    rtnl_unlock();
    net_test::remove_dev(slave);
    net_test::remove_dev(master);
    net_test::remove_dev(free_dev);
}

// A device whose message is larger than the dump engine's default packet: 30 alternative names
// of 120 characters.
struct big_dev {
    testdev::config cfg;
    net_device *dev;
    explicit big_dev(const char *name)
    {
        dev = net_test::add_dev(&init_net, cfg, name);
        EXPECT_NE(dev, nullptr);
        rtnl_lock();
        for (int i = 0; i < 30; i++) {
            std::string alt = std::string(name) + "-" + std::to_string(i) + "-";
            // Pads to the full length and relies on the number in front to keep the names
            // distinct. Each name takes 120 characters, a NUL and a 4-byte header, 125 bytes
            // padded to 128, so 30 of them fill 30 * 128 = 3840 bytes before anything else in the
            // message is counted.
            alt.resize(120, 'x');
            EXPECT_EQ(netdev_name_node_alt_create(dev, alt.c_str()), 0);
        }
        rtnl_unlock();
    }
    ~big_dev() { net_test::remove_dev(dev); }
};

TEST_F(link_env, dump_to_a_small_reader_gets_every_message_whole)
{
    big_dev big("lnkbig0");
    testdev::config c1;
    // Registered after the big device and so listed behind it by index. Finding it in the dump
    // shows that the dump went on past the large message.
    net_device *before = net_test::add_dev(&init_net, c1, "lnkbig1");
    ASSERT_NE(before, nullptr);
    // Guards the premise of the test: if the estimate shrank to 3840 or below, both dumps would
    // succeed and the second half would prove nothing.
    ASSERT_GT(nlmsg_total_size(int(if_nlmsg_size(big.dev, RTEXT_FILTER_SKIP_STATS))), 3840);

    // The extension mask makes the packets as large as the largest message's estimate: the
    // reader, never offering more than 256 bytes before it knows a datagram's size, gets every
    // device, each message whole.
    int fd = route_socket();
    dump_result r = dump_links(fd, ifinfo(0) + attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS), NLM_F_DUMP, 256);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.error, 0);
    const link_msg *l = by_name(r.links, "lnkbig0");
    ASSERT_NE(l, nullptr);
    EXPECT_GT(l->raw.size(), 3840u);
    const attribute *props = l->find(IFLA_PROP_LIST);
    ASSERT_NE(props, nullptr);
    // The names come back whole, all 30 of them, so the message was neither cut nor sent in part.
    EXPECT_EQ(parse_attrs(props->payload).size(), 30u);
    EXPECT_NE(by_name(r.links, "lnkbig1"), nullptr);
    close_now(fd);

    // Without a mask the packets keep their default size: the message cannot fit, and the end
    // marker says so instead of ending the dump as if complete.
    fd = route_socket();
    r = dump_links(fd, ifinfo(0), NLM_F_DUMP, 256);
    ASSERT_TRUE(r.done);
    // The dump still ends with its marker, and the marker carries the failure. A reader that
    // looked only for the end would take the list for complete.
    EXPECT_EQ(r.error, -EMSGSIZE);
    EXPECT_EQ(by_name(r.links, "lnkbig0"), nullptr);
    close_now(fd);
    net_test::remove_dev(before);
}

// A device added while a dump runs marks the first message of the next packet built after it,
// and is listed there (its index is past every device already visited).
TEST_F(link_env, dump_resumes_by_index_and_flags_a_changed_list)
{
    // Each big device fills a packet of its own.  Every read (a peek too) builds the next packet
    // ahead, so the device is added while several packets are still to come.
    big_dev big0("lnkres0"), big1("lnkres1"), big2("lnkres2"), big3("lnkres3"), big4("lnkres4"), big5("lnkres5");
    testdev::config c2;
    int fd = route_socket();
    std::string body = ifinfo(0) + attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    // The request is sent and read by hand here, because dump_links reads to the end in one call
    // and leaves no moment to add a device in the middle.
    ASSERT_GT(nl_send(fd, message(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 9, body)), 0);
    std::vector<link_msg> got;
    bool added = false, flagged = false, done = false;
    net_device *late = nullptr;
    for (int round = 0; round < 64 && !done; round++) {
        // The same small peek as in dump_links: learn the length first, then read the datagram in
        // full.
        int n = __sys_recvfrom(fd, scratch(2), 256, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC, nullptr, nullptr);
        if (n <= 0)
            break;
        std::string d = nl_recv(fd, size_t(n));
        std::vector<std::string> msgs = split(d);
        for (size_t i = 0; i < msgs.size(); i++) {
            nlmsghdr h = header_of(msgs[i]);
            if (h.nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h.nlmsg_flags & NLM_F_DUMP_INTR) {
                // The flag must not appear before the list was changed; seeing it earlier would
                // mean that something else altered the devices.
                EXPECT_TRUE(added);
                EXPECT_EQ(i, 0u) << "only the first message of a packet is marked";
                flagged = true;
            }
            link_msg l = parse_link(msgs[i]);
            got.push_back(l);
            // The condition on added makes this happen once. The new device is registered after
            // the six others, so its index is higher and the dump, which resumes by index, still
            // has it ahead.
            if (l.name() == "lnkres0" && !added) {
                added = true;
                late = net_test::add_dev(&init_net, c2, "lnkres6");
                ASSERT_NE(late, nullptr);
            }
        }
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(added);
    EXPECT_TRUE(flagged);
    // Every device once, in index order, the one added late too (its index is higher).
    int last = 0;
    for (const link_msg &l : got) {
        EXPECT_GT(l.ifm.ifi_index, last);
        last = l.ifm.ifi_index;
    }
    for (const char *name : {"lnkres0", "lnkres1", "lnkres2", "lnkres3", "lnkres4", "lnkres5", "lnkres6"})
        EXPECT_NE(by_name(got, name), nullptr) << name;
    close_now(fd);
    // The pointer is still null if the dump ended before the first big device was seen.
    if (late)
        net_test::remove_dev(late);
}

// ---- events --------------------------------------------------------------------------------------

// The link messages waiting for a listener.
std::vector<link_msg> heard(int fd)
{
    std::vector<link_msg> out;
    // Reads until nothing is waiting, so the queue is empty afterwards and the next call returns
    // only what was sent since.
    for (;;) {
        int err = 0;
        std::string d = nl_recv(fd, 32768, &err);
        if (d.empty())
            break;
        for (const std::string &m : split(d))
            out.push_back(parse_link(m));
    }
    return out;
}

// Messages about other devices are read and dropped, not kept for later. A call thus also clears
// the listener's queue, which the tests use to separate one step from the next. The result comes
// in order of arrival.
std::vector<link_msg> heard_for(int fd, const char *name)
{
    std::vector<link_msg> out;
    for (link_msg &l : heard(fd))
        if (l.name() == name)
            out.push_back(l);
    return out;
}

TEST_F(link_env, registration_and_unregistration_are_announced_once_each)
{
    // Listens before the device exists, since the registration itself has to be heard.
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    int fd = route_socket();
    testdev::config cfg;
    net_device *dev = net_test::add_dev(&init_net, cfg, "lnkann0");
    ASSERT_NE(dev, nullptr);
    std::vector<link_msg> got = heard_for(listener, "lnkann0");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(got[0].h.nlmsg_pid, 0u);
    EXPECT_EQ(got[0].h.nlmsg_seq, 0u);
    EXPECT_EQ(got[0].h.nlmsg_flags, 0);
    // All bits set means that the message describes the device as a whole; announcements of
    // ordinary events below carry 0 here.
    EXPECT_EQ(got[0].ifm.ifi_change, 0xffffffffu);
    EXPECT_EQ(got[0].find(IFLA_EVENT), nullptr);

    // The attributes are the dump's.
    dump_result r = dump_links(fd, ifinfo(0));
    const link_msg *in_dump = by_name(r.links, "lnkann0");
    ASSERT_NE(in_dump, nullptr);
    // Skips both fixed headers, because they differ in type, flags, sequence and change mask while
    // the attributes must match byte for byte.
    constexpr size_t attrs_at = sizeof(nlmsghdr) + sizeof(ifinfomsg);
    EXPECT_EQ(got[0].raw.substr(attrs_at), in_dump->raw.substr(attrs_at));
    EXPECT_EQ(got[0].ifm.ifi_index, in_dump->ifm.ifi_index);
    EXPECT_EQ(got[0].ifm.ifi_flags, in_dump->ifm.ifi_flags);

    net_test::remove_dev(dev);
    got = heard_for(listener, "lnkann0");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.nlmsg_type, RTM_DELLINK);
    EXPECT_EQ(got[0].ifm.ifi_change, 0xffffffffu);
    // Compares against the dump taken before the removal. The pointer is still good because the
    // dump result has not been touched since.
    EXPECT_EQ(got[0].raw.substr(attrs_at), in_dump->raw.substr(attrs_at));
    close_now(fd);
    close_now(listener);
}

// One row per device event: whether it leads to a message at all and, if so, which reason the
// message gives.
struct event_case {
    unsigned long event;
    bool announced;
    int reason; // -1: no attribute 44
};

TEST_F(link_env, device_events_become_link_messages_with_their_reason)
{
    const event_case cases[] = {
        {NETDEV_REBOOT, true, 1},
        {NETDEV_FEAT_CHANGE, true, 2},
        {NETDEV_BONDING_FAILOVER, true, 3},
        {NETDEV_NOTIFY_PEERS, true, 4},
        {NETDEV_RESEND_IGMP, true, 5},
        {NETDEV_CHANGEINFODATA, true, 6},
        {NETDEV_CHANGEMTU, true, -1},
        {NETDEV_CHANGEADDR, true, -1},
        {NETDEV_CHANGENAME, true, -1},
        {NETDEV_POST_TYPE_CHANGE, true, -1},
        {NETDEV_CHANGEUPPER, true, -1},
        {NETDEV_CHANGELOWERSTATE, true, -1},
        {NETDEV_CHANGE_TX_QUEUE_LEN, true, -1},
        {NETDEV_UP, false, -1},
        {NETDEV_CHANGE, false, -1},
        {NETDEV_PRE_UP, false, -1},
        {NETDEV_GOING_DOWN, false, -1},
    };
    testdev::config cfg;
    net_device *dev = net_test::add_dev(&init_net, cfg, "lnkevt0");
    ASSERT_NE(dev, nullptr);
    // Opened after the device was registered, so its registration message is not in the queue and
    // the first row starts from nothing.
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    for (const auto &c : cases) {
        // The handler finds the device through this structure, and it is called with the rtnl lock
        // held, as for real device events.
        netdev_notifier_info info = {dev, nullptr};
        rtnl_lock();
        // Called on the link-message notifier alone: other listeners of the chain are not under test.
        EXPECT_EQ(rtnetlink_event(&rtnetlink_dev_notifier, c.event, &info), 0);
        rtnl_unlock();
        std::vector<link_msg> got = heard_for(listener, "lnkevt0");
        // The queue is emptied in each round, so the count belongs to this event alone, and the
        // quiet events are checked by their zero.
        ASSERT_EQ(got.size(), c.announced ? 1u : 0u) << netdev_cmd_to_name(c.event);
        if (!c.announced)
            continue;
        EXPECT_EQ(got[0].h.nlmsg_type, RTM_NEWLINK);
        EXPECT_EQ(got[0].ifm.ifi_change, 0u);
        const attribute *reason = got[0].find(IFLA_EVENT);
        if (c.reason < 0) {
            EXPECT_EQ(reason, nullptr) << netdev_cmd_to_name(c.event);
        } else {
            ASSERT_NE(reason, nullptr) << netdev_cmd_to_name(c.event);
            EXPECT_EQ(u32_of(reason->payload), u32(c.reason));
            // Right after the protocol-down flag.
            std::vector<u16> t = got[0].types();
            auto at = std::find(t.begin(), t.end(), IFLA_EVENT);
            // Fixes the place of the reason attribute. It is only looked up when it was found, so
            // stepping one back stays inside the list.
            EXPECT_EQ(at[-1], IFLA_PROTO_DOWN);
        }
    }
    // Through the device chain too: a changed MTU announces the device without a reason.
    rtnl_lock();
    // (With the MTU in the event, as the core sends it: the IPv4 routes read it.)
    netdev_notifier_info_ext mtu_info = {.info = {.dev = dev, .extack = nullptr}, .ext = {.mtu = dev->mtu}};
    call_netdevice_notifiers_info(NETDEV_CHANGEMTU, &mtu_info.info);
    rtnl_unlock();
    std::vector<link_msg> got = heard_for(listener, "lnkevt0");
    // Exactly one message shows that the notifier is registered in the chain and that it is there
    // once.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find(IFLA_EVENT), nullptr);
    close_now(listener);
    net_test::remove_dev(dev);
}

// Two events are sent with the same port, 77, and differ in the echo flag of the request they
// refer to. Only the one with the flag may carry the port and the sequence; the other reads 0 for
// both, like an event that no request caused.
TEST_F(link_env, echo_request_gets_its_port_and_sequence_in_the_event)
{
    testdev::config cfg;
    net_device *dev = net_test::add_dev(&init_net, cfg, "lnkech0");
    ASSERT_NE(dev, nullptr);
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    // The fields are length, type, flags, sequence and port. The length of 16 is that of a bare
    // header; the two requests have different sequence numbers so that a mix-up would show.
    nlmsghdr req = {16, RTM_SETLINK, NLM_F_REQUEST | NLM_F_ECHO, 4242, 77};
    nlmsghdr quiet = {16, RTM_SETLINK, NLM_F_REQUEST, 4243, 77};
    rtnl_lock();
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP, GFP_KERNEL, 77, &req);
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP, GFP_KERNEL, 77, &quiet);
    rtnl_unlock();
    std::vector<link_msg> got = heard_for(listener, "lnkech0");
    ASSERT_EQ(got.size(), 2u);
    // Index 0 is the echoed event, as the messages arrive in the order in which they were sent.
    EXPECT_EQ(got[0].h.nlmsg_seq, 4242u);
    EXPECT_EQ(got[0].h.nlmsg_pid, 77u);
    EXPECT_EQ(got[0].ifm.ifi_change, IFF_UP);
    EXPECT_EQ(got[1].h.nlmsg_seq, 0u);
    EXPECT_EQ(got[1].h.nlmsg_pid, 0u);
    close_now(listener);
    net_test::remove_dev(dev);
}

TEST_F(link_env, unregistered_device_is_not_announced)
{
    testdev::config cfg;
    net_device *dev = testdev::alloc(cfg, "lnkunr0");
    ASSERT_NE(dev, nullptr);
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    rtnl_lock();
    // Called directly, because a device that was never registered causes no event of its own. The
    // call has to return without sending anything.
    rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL, 0, nullptr);
    rtnl_unlock();
    EXPECT_TRUE(heard_for(listener, "lnkunr0").empty());
    close_now(listener);
    // Freed directly and not through remove_dev, as there is no registration to undo.
    free_netdev(dev);
}

} // namespace
