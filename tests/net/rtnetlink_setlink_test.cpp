// Link changes over protocol-0 user sockets on test devices: the set, new and delete link
// requests with their lookups, checks and errors, the order of the change routine shown by
// requests that fail part-way (what stays changed, the warning, the announcements a group-1
// listener hears), link kinds with the module request for an unknown one, creation of devices
// of a registered kind and their first announcement, group changes and deletions, the VF
// settings, protocol-down reasons, program attachment checks, masters, operational-state
// requests, namespace moves and the alternative-name property requests.
#include "net/nl_env.h"
#include "net/netdev_env.h"
#include "net/rtnl_msgs.h"

#include <asm/test_points.h>
#include <tests/shared/printk_capture.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/if_link.h>
#include <vorel/inet.h>
#include <vorel/module.h>
#include <vorel/netdevice.h>
#include <vorel/nlattr.h>
#include <vorel/ratelimit.h>
#include <vorel/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace nl_test;

// The fixture sets up the device environment first and then makes sure the netlink family exists,
// because the tests open route sockets on top of it. Fixtures derived from this one must call its
// SetUp before they touch either.
struct setlink_env : net_test::netdev_env {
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

// Builds the fixed header that starts a link request, as raw bytes. Attributes are appended with
// plain string concatenation, which works because the header's 16 bytes already end on the 4-byte
// boundary attributes need. With index 0 the device has to be found in some other way, by name or
// group.
std::string ifinfo(int index = 0, u32 flags = 0, u32 change = 0)
{
    ifinfomsg m = {0, 0, 0, index, flags, change};
    return bytes_of(&m, sizeof(m));
}

// The groups argument is a bit mask in which group n sits at bit n - 1, so a link listener passes
// 1u << (RTNLGRP_LINK - 1). Without a group the socket hears just the answers to its own requests.
int route_socket(u32 groups = 0)
{
    int fd = nl_socket(NETLINK_ROUTE);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(nl_bind(fd, 0, groups), 0);
    // Extended acknowledgements carry the error text. Without this option the comparisons of
    // ack.msg with a non-empty message would have nothing to read.
    EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    return fd;
}

// Sends one request asking for an acknowledgement and reads it.
ack request(int fd, u16 type, const std::string &body, u16 flags = 0)
{
    // With NLM_F_ACK a request that succeeds is answered too, with error 0, so the read that
    // follows has an answer to find in both cases.
    EXPECT_GT(nl_send(fd, message(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 3, body)), 0);
    ack a = ack_of(nl_recv(fd, 32768));
    // Results from the kernel side are 0 or negative, so the value 1 can stand for an answer that
    // held no acknowledgement.
    EXPECT_NE(a.error, 1) << "no acknowledgement";
    return a;
}

// The link messages waiting for a listener: type, index, flags, change mask, name.
struct heard_msg {
    u16 type;
    // The whole header is kept, because the tests look at its index, flags and change mask as well
    // as at the message type.
    ifinfomsg ifm;
    std::string name;
};

// Drains the socket: messages that do not match the name are read and dropped as well. That is why
// some tests call it without using the result, to forget earlier announcements before counting new
// ones. A null name keeps the messages of every device.
std::vector<heard_msg> heard(int fd, const char *name = nullptr)
{
    std::vector<heard_msg> out;
    for (;;) {
        std::string d = nl_recv(fd, 32768);
        // The loop depends on nl_recv handing back an empty string once nothing is waiting. The
        // checks that expect silence from a listener rest on the same thing.
        if (d.empty())
            break;
        size_t at = 0;
        // One datagram can hold several messages, so the walk goes from header to header as long
        // as a whole header still fits.
        while (at + sizeof(nlmsghdr) <= d.size()) {
            nlmsghdr h = header_of(d, at);
            // A length below the header size would let the walk stand still, with 0 as the extreme
            // case, and a length past the end would read outside the datagram. Either one ends the
            // walk of this datagram.
            if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > d.size())
                break;
            heard_msg m = {h.nlmsg_type, {}, ""};
            std::memcpy(&m.ifm, d.data() + at + sizeof(nlmsghdr), sizeof(m.ifm));
            // The attributes start behind the netlink header and the link header, 16 + 16 = 32
            // bytes into the message. The loop goes on while a 4-byte attribute header still fits.
            for (size_t a = at + sizeof(nlmsghdr) + sizeof(ifinfomsg); a + 4 <= at + h.nlmsg_len;) {
                nlattr na;
                std::memcpy(&na, d.data() + a, 4);
                // An attribute's length counts its own 4-byte header, so a smaller value is
                // malformed and would not move the loop forward properly.
                if (na.attr_len < 4)
                    break;
                // The mask takes off the flag bits, such as the nested flag, that share the type
                // field with the attribute number.
                if ((na.attr_type & NLA_TYPE_MASK) == IFLA_IFNAME)
                    m.name = std::string(d.data() + a + 4);
                // The padding is not part of the length. The name "slk0" gives 4 + 5 = 9 bytes,
                // and the next attribute starts 12 bytes on.
                a += NLA_ALIGN(na.attr_len);
            }
            // A message without a name attribute keeps the empty name, so a search for a device's
            // name leaves it out.
            if (!name || m.name == name)
                out.push_back(m);
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
    return out;
}

// Selects by index instead of name, for tests that rename the device between the announcements
// they want to count. Like heard, it empties the socket, so messages about other devices are lost
// too.
std::vector<heard_msg> heard_index(int fd, int index)
{
    std::vector<heard_msg> out;
    for (heard_msg &m : heard(fd))
        if (m.ifm.ifi_index == index)
            out.push_back(m);
    return out;
}

// Takes rtnl itself, so it must not be called with the lock held. The lookup also finds
// alternative names, which the property tests at the end rely on.
net_device *dev_by_name(const char *name)
{
    rtnl_lock();
    net_device *dev = __dev_get_by_name(&init_net, name);
    rtnl_unlock();
    return dev;
}

// A registered Ethernet-like test device (type 1, 6-byte address) with room for an MTU of 9000.
net_device *add_eth(testdev::config &cfg, const char *name)
{
    // The tests change cfg.ops after this call and expect the device to follow, so cfg is in use
    // for as long as the device exists and has to outlive it.
    net_device *dev = testdev::alloc(cfg, name);
    if (!dev)
        return nullptr;
    dev->type = 1;
    dev->addr_len = 6;
    // These two bounds are what the MTU steps run into: 9000 and 1280 are accepted later on, while
    // 9001 is refused.
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->net = &init_net;
    // A device that failed to register still belongs to this function, so it is freed here and the
    // caller has just a null pointer to check.
    if (testdev::register_locked(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// ---- set: lookups and the policy -----------------------------------------------------------------

TEST_F(setlink_env, new_set_and_delete_take_rtnl_themselves_and_the_property_rows_do_not)
{
    // A row with the unlocked flag has its handler called without rtnl, so the handler takes the
    // lock itself where it needs it. The two property rows have no flag, which leaves the locking
    // to the code that calls them.
    struct {
        int type;
        u32 flags;
    } rows[] = {{RTM_NEWLINK, RTNL_FLAG_DOIT_UNLOCKED}, {RTM_DELLINK, RTNL_FLAG_DOIT_UNLOCKED},
                {RTM_SETLINK, RTNL_FLAG_DOIT_UNLOCKED}, {RTM_NEWLINKPROP, 0}, {RTM_DELLINKPROP, 0}};
    // The handler table is read under RCU, and the entries looked up in the loop are used before
    // the read section ends.
    rcu_read_lock();
    for (auto &r : rows) {
        // The table is indexed from the first rtnetlink message type, so RTM_BASE is taken off
        // before the lookup.
        rtnl_handler_entry *e = rtnl_get_link(0, r.type - RTM_BASE);
        ASSERT_NE(e, nullptr) << r.type;
        EXPECT_NE(e->doit, nullptr) << r.type;
        // These types act on a device and do not list anything, so a dump handler in one of these
        // rows would be a mistake in the registration.
        EXPECT_EQ(e->dumpit, nullptr) << r.type;
        EXPECT_EQ(e->flags, r.flags) << r.type;
    }
    rcu_read_unlock();
}

TEST_F(setlink_env, set_finds_the_device_by_index_name_or_alternative_name)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slk0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // By index, the name attribute renames.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_str(IFLA_IFNAME, "slk1")).error, 0);
    EXPECT_STREQ(dev->name, "slk1");
    // By name, the name attribute is the key: nothing is renamed.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(0) + attr_str(IFLA_IFNAME, "slk1") + attr_u32(IFLA_TXQLEN, 77)).error, 0);
    EXPECT_STREQ(dev->name, "slk1");
    EXPECT_EQ(dev->tx_queue_len, 77u);
    // By an alternative name.
    rtnl_lock();
    // Adding a name to the device's list needs rtnl, which is why the direct call is wrapped in
    // the lock here while the requests around it are not.
    ASSERT_EQ(netdev_name_node_alt_create(dev, "slk-alternative"), 0);
    rtnl_unlock();
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(0) + attr_str(IFLA_ALT_IFNAME, "slk-alternative") +
                                           attr_u32(IFLA_TXQLEN, 78)).error, 0);
    EXPECT_EQ(dev->tx_queue_len, 78u);

    // In order: nothing that names a device, an unknown name, an unknown index, a header cut to 12
    // of its 16 bytes, two attributes that both name a namespace, and a namespace id nobody
    // assigned. A missing key or a bad header gives -EINVAL, a key that matches no device gives
    // -ENODEV.
    struct {
        std::string body;
        int error;
        const char *msg;
    } cases[] = {
        {ifinfo(0) + attr_u32(IFLA_TXQLEN, 5), -EINVAL, ""},
        {ifinfo(0) + attr_str(IFLA_IFNAME, "slk-none"), -ENODEV, ""},
        {ifinfo(99999) + attr_u32(IFLA_TXQLEN, 5), -ENODEV, ""},
        {ifinfo(0).substr(0, 12), -EINVAL, "Invalid header length"},
        {ifinfo(dev->ifindex) + attr_u32(IFLA_NET_NS_PID, 1) + attr_u32(IFLA_TARGET_NETNSID, 0), -EINVAL,
         "multiple netns identifying attributes specified"},
        {ifinfo(dev->ifindex) + attr_u32(IFLA_TARGET_NETNSID, 4711), -EINVAL, ""},
    };
    for (auto &c : cases) {
        ack a = request(fd, RTM_SETLINK, c.body);
        EXPECT_EQ(a.error, c.error) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    // Two of the refused requests named a queue length of 5. The value 78 from the last good
    // request shows that neither reached a device.
    EXPECT_EQ(dev->tx_queue_len, 78u);
    close_now(fd);
    net_test::remove_dev(dev);
}

TEST_F(setlink_env, policy_violations_change_nothing)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slkpol0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // The starting values are read from the device instead of being written down as constants, so
    // the checks at the end hold whatever defaults the device was given.
    unsigned int mtu = dev->mtu, gso = dev->gso_max_size, txq = dev->tx_queue_len;
    // A nested attribute outside its nest's policy, and a nest too short for an attribute.
    std::string bad_inner = attr(IFLA_PROTO_DOWN_REASON | NLA_F_NESTED, attr(IFLA_PROTO_DOWN_REASON_VALUE, "ab"));
    // The reason value in bad_inner has two bytes where a u32 is due, so the nest is sound and its
    // content is not. In short_nest the two bytes cannot even hold the 4-byte header of an inner
    // attribute.
    std::string short_nest = attr(IFLA_LINKINFO, "ab");
    struct {
        std::string attrs;
        int error;
        const char *msg;
    } cases[] = {
        {attr_u32(IFLA_GSO_MAX_SIZE, 288), -ERANGE, "integer out of range"},
        {attr_u32(IFLA_GSO_IPV4_MAX_SIZE, 100), -ERANGE, "integer out of range"},
        {attr(IFLA_MTU, "ab"), -ERANGE, "Attribute failed policy validation"},
        {attr(IFLA_IFNAME, std::string(20, 'a')), -ERANGE, "Attribute failed policy validation"},
        {attr(IFLA_MAP, std::string(20, '\0')), -ERANGE, "Attribute failed policy validation"},
        {attr_u32(IFLA_PERM_ADDRESS, 1), -EINVAL, "Attribute failed policy validation"},
        {attr_u32(IFLA_TSO_MAX_SIZE, 1), -EINVAL, "Attribute failed policy validation"},
        {bad_inner, -ERANGE, "Attribute failed policy validation"},
        {short_nest, -ERANGE, "Attribute failed policy validation"},
        // Types from 65 on are always checked strictly: 66 of a wrong length is refused.
        {attr(IFLA_MAX_PACING_OFFLOAD_HORIZON, "x"), -EINVAL, ""},
    };
    for (auto &c : cases) {
        // A valid MTU of 1400 goes in front of the bad attribute. If changes began before the
        // whole message had been checked, that MTU would stick and the comparison after the loop
        // would catch it.
        ack a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_MTU, 1400) + c.attrs);
        EXPECT_EQ(a.error, c.error) << c.msg;
        // An empty text in this table means that the message is not compared. The tables of
        // several other tests compare it, so there an empty text demands that no message was sent.
        if (*c.msg)
            EXPECT_EQ(a.msg, c.msg);
    }
    EXPECT_EQ(dev->mtu, mtu);
    EXPECT_EQ(dev->gso_max_size, gso);
    EXPECT_EQ(dev->tx_queue_len, txq);
    close_now(fd);
    net_test::remove_dev(dev);
}

TEST_F(setlink_env, size_limits_are_checked_against_the_device)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slksz0");
    ASSERT_NE(dev, nullptr);
    // The send limits come from the device: with these values a size of 100001 and a count of 1001
    // are each one too many. The IPv4 size is set to 65536 so that a later step can tell whether
    // it was touched.
    dev->tso_max_size = 100000;
    dev->tso_max_segs = 1000;
    dev->gso_ipv4_max_size = 65536;
    int fd = route_socket();
    // The last two rows give an address and a broadcast address shorter than the device's addr_len
    // of 6. They are refused without a message, unlike the size rows.
    struct {
        std::string attrs;
        const char *msg;
    } refused[] = {
        {attr_u32(IFLA_GSO_MAX_SIZE, 100001), "too big gso_max_size"},
        {attr_u32(IFLA_GSO_MAX_SEGS, 1001), "too big gso_max_segs"},
        {attr_u32(IFLA_GRO_MAX_SIZE, 524281), "too big gro_max_size"},
        {attr_u32(IFLA_GSO_IPV4_MAX_SIZE, 100001), "too big gso_ipv4_max_size"},
        {attr_u32(IFLA_GRO_IPV4_MAX_SIZE, 524281), "too big gro_ipv4_max_size"},
        {attr(IFLA_ADDRESS, "\x02\x00\x00\x00\x00"), ""},
        {attr(IFLA_BROADCAST, "\xff\xff"), ""},
    };
    for (auto &c : refused) {
        // The queue length of 3 is valid and is there as a witness: had any change been made
        // before the size check failed, it could be left behind on the device.
        ack a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_TXQLEN, 3) + c.attrs);
        EXPECT_EQ(a.error, -EINVAL) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    EXPECT_NE(dev->tx_queue_len, 3u);
    // 70000 is above the IPv4 limit of 65536: only the general size changes.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_GSO_MAX_SIZE, 70000)).error, 0);
    EXPECT_EQ(dev->gso_max_size, 70000u);
    EXPECT_EQ(dev->gso_ipv4_max_size, 65536u);
    // 60000 sets both; then the IPv4 one alone; the receive sizes likewise.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_GSO_MAX_SIZE, 60000)).error, 0);
    // 60000 is not above 65536, so the IPv4 size follows the general one. This is the other side
    // of the 70000 case, where it stayed as it was.
    EXPECT_EQ(dev->gso_max_size, 60000u);
    EXPECT_EQ(dev->gso_ipv4_max_size, 60000u);
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_GSO_IPV4_MAX_SIZE, 50000) +
                                           attr_u32(IFLA_GRO_MAX_SIZE, 100000) + attr_u32(IFLA_GSO_MAX_SEGS, 1000))
                  .error,
              0);
    EXPECT_EQ(dev->gso_ipv4_max_size, 50000u);
    EXPECT_EQ(dev->gro_max_size, 100000u);
    // The receive sizes follow the same rule: 100000 is above 65536 and leaves the IPv4 size
    // alone, while the 30000 sent next sets both.
    EXPECT_NE(dev->gro_ipv4_max_size, 100000u);
    EXPECT_EQ(dev->gso_max_segs, 1000u);
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_GRO_MAX_SIZE, 30000)).error, 0);
    EXPECT_EQ(dev->gro_ipv4_max_size, 30000u);
    close_now(fd);
    net_test::remove_dev(dev);
}

// ---- set: the order of the steps -----------------------------------------------------------------

TEST_F(setlink_env, set_applies_address_mtu_group_alias_broadcast_flags_carrier_and_mode)
{
    testdev::config cfg;
    cfg.xmit = true;
    cfg.state_ops = true;
    net_device *dev = add_eth(cfg, "slkall0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // The literal has no zero byte in it, so building a string from it keeps all six bytes. An
    // address with a zero byte would be cut short there and refused for its length.
    const std::string mac = "\x02\x11\x22\x33\x44\x55";
    // One request carries a change for many steps at once, so the checks after it show that the
    // steps do not get in each other's way. The carrier value 7 is picked on purpose, see the log
    // check below.
    std::string body = ifinfo(dev->ifindex, IFF_UP, IFF_UP) + attr(IFLA_ADDRESS, mac) + attr_u32(IFLA_MTU, 9000) +
                       attr_u32(IFLA_GROUP, 12) + attr(IFLA_IFALIAS, "uplink") +
                       attr(IFLA_BROADCAST, "\xff\xff\xff\xff\xff\xfe") + attr_u8(IFLA_CARRIER, 7) +
                       attr_u8(IFLA_LINKMODE, IF_LINK_MODE_DORMANT);
    EXPECT_EQ(request(fd, RTM_SETLINK, body).error, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dev->dev_addr), 6), mac);
    EXPECT_EQ(dev->mtu, 9000u);
    EXPECT_EQ(dev->group, 12u);
    char alias[32] = "";
    // The alias was sent as bare bytes without a terminator. The returned 6 is the length of
    // "uplink", and the copy in the buffer is terminated.
    EXPECT_EQ(dev_get_alias(dev, alias, sizeof(alias)), 6);
    EXPECT_STREQ(alias, "uplink");
    // The broadcast address differs from the usual all-ones address in its last byte, so a default
    // value could not pass this check.
    EXPECT_EQ(dev->broadcast[5], 0xfe);
    EXPECT_TRUE(dev->flags & IFF_UP);
    EXPECT_EQ(dev->link_mode, IF_LINK_MODE_DORMANT);
    // The driver must be told 1 although the request said 7: any non-zero byte means carrier on.
    // The log is searched and not compared as a whole, so other calls recorded there do not
    // matter.
    bool carrier_on = false;
    for (auto &l : cfg.log)
        carrier_on |= l == "change_carrier slkall0 1";
    EXPECT_TRUE(carrier_on);
    // The change mask keeps the flags outside it; without a mask the header's flags are taken.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex, IFF_DEBUG, IFF_DEBUG)).error, 0);
    EXPECT_EQ(dev->flags & (IFF_UP | IFF_DEBUG), IFF_UP | IFF_DEBUG);
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex, IFF_UP, 0)).error, 0);
    // With change mask 0 the header's flags replace the device's: IFF_UP was given and stays,
    // IFF_DEBUG was not given and goes.
    EXPECT_EQ(dev->flags & (IFF_UP | IFF_DEBUG), IFF_UP);
    close_now(fd);
    rtnl_lock();
    // The device was brought up by a request, so it is closed before it is removed, and closing
    // needs rtnl.
    dev_close(dev);
    rtnl_unlock();
    net_test::remove_dev(dev);
}

TEST_F(setlink_env, a_change_that_fails_part_way_keeps_what_was_done_warns_and_announces)
{
    testdev::config cfg;
    cfg.xmit = true;
    net_device *dev = add_eth(cfg, "slkpart0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // The device has to be up, because the state announcement this test counts is made for a
    // device that is up.
    ASSERT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex, IFF_UP, IFF_UP)).error, 0);
    // The listener is opened after the device came up, so the announcements of that step are not
    // in its queue.
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    // The warning is rate limited. Clearing the initialised flag makes the limiter start over, so
    // that warnings from earlier tests cannot use up its allowance and hide the ones expected
    // here.
    net_ratelimit_state.flags &= ~RATELIMIT_INITIALIZED;
    test_log::clear();

    // The MTU step comes before the rename: a refused MTU leaves the name alone, and with
    // nothing changed there is neither a warning nor an announcement.
    ack a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_MTU, 9001) + attr_str(IFLA_IFNAME, "slkpart1"));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_STREQ(dev->name, "slkpart0");
    EXPECT_TRUE(heard(listener).empty());
    EXPECT_EQ(test_log::text().find("A link change request failed"), std::string::npos);

    // The MTU and the rename go through, the alias too, then the master is refused: all of it
    // stays, the warning names the device, and besides the events of the MTU and the rename a
    // state announcement follows.
    a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_MTU, 1280) + attr_str(IFLA_IFNAME, "slkpart1") +
                                     attr(IFLA_IFALIAS, "half") + attr_u32(IFLA_MASTER, 99999) +
                                     attr_u32(IFLA_TXQLEN, 4321));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_STREQ(dev->name, "slkpart1");
    EXPECT_EQ(dev->mtu, 1280u);
    char alias[16] = "";
    EXPECT_EQ(dev_get_alias(dev, alias, sizeof(alias)), 4);
    // The queue length step lies behind the master step, so the refused master stops the routine
    // before it gets there.
    EXPECT_NE(dev->tx_queue_len, 4321u) << "the steps after the failure did not run";
    std::vector<heard_msg> got = heard_index(listener, dev->ifindex);
    ASSERT_EQ(got.size(), 3u) << "the MTU's and the rename's events and the state announcement";
    for (auto &m : got) {
        EXPECT_EQ(m.type, RTM_NEWLINK);
        EXPECT_EQ(m.ifm.ifi_index, dev->ifindex);
        // Announcements of changes to an existing device carry an empty change mask here. The
        // first announcement of a new device has every bit set instead, as the creation test
        // shows.
        EXPECT_EQ(m.ifm.ifi_change, 0u);
    }
    // The text starts with the log level mark. An octal escape takes at most three digits, so this
    // is the byte 1 followed by the character 4, the level of a warning.
    EXPECT_NE(test_log::text().find("\0014A link change request failed with some changes committed already. "
                                    "Interface slkpart1 may have been left with an inconsistent configuration, "
                                    "please check.\n"),
              std::string::npos)
        << test_log::text();

    // Something changed but no announcement was due (the rename alone): the warning without a
    // state announcement.
    test_log::clear();
    // This request has no MTU and no alias, so the rename is the one thing done when the master is
    // refused. The warning depends on something having changed, the extra announcement on the kind
    // of change.
    a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_str(IFLA_IFNAME, "slkpart2") + attr_u32(IFLA_MASTER, 99999));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_STREQ(dev->name, "slkpart2");
    EXPECT_EQ(heard_index(listener, dev->ifindex).size(), 1u) << "only the rename's event";
    EXPECT_NE(test_log::text().find("Interface slkpart2 may have been left"), std::string::npos);

    // A change that succeeds with a notify step announces the device once more.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_GROUP, 3)).error, 0);
    EXPECT_EQ(heard_index(listener, dev->ifindex).size(), 1u);
    close_now(listener);
    close_now(fd);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    net_test::remove_dev(dev);
}

// ---- set: device map, VF settings, ports ----------------------------------------------------------

std::vector<std::string> vf_log;

// Logs just the first and the last byte of the address, which is enough to see that the right
// bytes arrived. The hooks below write to the same log, so its order is the order of the calls.
int vf_mac(net_device *, int vf, u8 *mac)
{
    vf_log.push_back("mac " + std::to_string(vf) + " " + std::to_string(mac[0]) + ":" + std::to_string(mac[5]));
    return 0;
}
int vf_vlan(net_device *, int vf, u16 vlan, u8 qos, be16 proto)
{
    // The protocol is logged in host order, so the numbers in the expected lines are plain values:
    // 33024 is 0x8100 and 34984 is 0x88a8.
    vf_log.push_back("vlan " + std::to_string(vf) + " " + std::to_string(vlan) + " " + std::to_string(qos) + " " +
                     std::to_string(be16_to_cpu(proto)));
    return 0;
}
int vf_rate(net_device *, int vf, int min, int max)
{
    vf_log.push_back("rate " + std::to_string(vf) + " " + std::to_string(min) + " " + std::to_string(max));
    return 0;
}
// Answers the query for a VF's present settings. A request that holds just a maximum rate gets its
// minimum from here, which is where the 5 in "rate 3 5 40" comes from. VF 9 fails with -EIO to
// test that this error is passed on.
int vf_config(net_device *, int vf, ifla_vf_info *ivf)
{
    ivf->min_tx_rate = 5;
    return vf == 9 ? -EIO : 0;
}
// Serves three settings: spoof checking, trust and the RSS query. The log lines look alike, so the
// expected order and the values have to tell them apart.
int vf_bool(net_device *, int vf, bool setting)
{
    vf_log.push_back("bool " + std::to_string(vf) + " " + std::to_string(setting));
    return 0;
}
int vf_link_state(net_device *, int vf, int state)
{
    vf_log.push_back("link_state " + std::to_string(vf) + " " + std::to_string(state));
    return 0;
}
// The type is the number of the attribute that brought the GUID, so a node GUID and a port GUID
// can be told apart in the log.
int vf_guid(net_device *, int vf, u64 guid, int type)
{
    vf_log.push_back("guid " + std::to_string(vf) + " " + std::to_string(guid) + " " + std::to_string(type));
    return 0;
}
// The device's own port arrives through this hook as well, with -1 in place of a VF number.
int vf_port(net_device *, int vf, nlattr *port[])
{
    vf_log.push_back("port " + std::to_string(vf) + (port[IFLA_PORT_PROFILE] ? " profile" : ""));
    return 0;
}
// Logs the fields after they were copied into the driver's map, whose fields are narrower than
// those of the request. The test compares the shortened values.
int set_config(net_device *, ifmap *map)
{
    vf_log.push_back("map " + std::to_string(map->mem_start) + " " + std::to_string(map->mem_end) + " " +
                     std::to_string(map->base_addr) + " " + std::to_string(map->irq) + " " + std::to_string(map->dma) +
                     " " + std::to_string(map->port));
    return 0;
}

// VF settings are nested twice: the list holds one entry for a VF, and the entry holds the
// settings. This wraps the inner level and vf_list the outer one.
std::string vf_entry(const std::string &settings) { return attr(IFLA_VF_INFO | NLA_F_NESTED, settings); }
std::string vf_list(const std::string &entries) { return attr(IFLA_VFINFO_LIST | NLA_F_NESTED, entries); }

TEST_F(setlink_env, vf_settings_go_to_the_driver_in_order_with_their_checks)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slkvf0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // Without the driver's operations.
    ifla_vf_mac mac = {3, {0x02, 0, 0, 0, 0, 0x09}};
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + vf_list(vf_entry(attr_rec(IFLA_VF_MAC, mac)))).error,
              -EOPNOTSUPP);
    // The hooks are added after the device was registered, and the next request already reaches
    // them. The request before this line failed for want of them.
    cfg.ops.ndo_set_vf_mac = vf_mac;
    cfg.ops.ndo_set_vf_vlan = vf_vlan;
    cfg.ops.ndo_set_vf_rate = vf_rate;
    cfg.ops.ndo_get_vf_config = vf_config;
    cfg.ops.ndo_set_vf_spoofchk = vf_bool;
    cfg.ops.ndo_set_vf_trust = vf_bool;
    cfg.ops.ndo_set_vf_rss_query_en = vf_bool;
    cfg.ops.ndo_set_vf_link_state = vf_link_state;
    cfg.ops.ndo_set_vf_guid = vf_guid;
    cfg.ops.ndo_set_vf_port = vf_port;
    cfg.ops.ndo_set_config = set_config;

    // The wide fields are cut to what the hook takes: 0x12345 becomes 0x2345 = 9029, and the
    // quality value 0x1ff becomes 255. This record has no protocol field, so the hook is given
    // 0x8100.
    ifla_vf_vlan vlan = {3, 0x12345, 0x1ff};
    // This record names VF 4 while the others name VF 3. Both appear in one entry, so the number
    // in the record decides which VF is meant, not the place of the entry.
    ifla_vf_vlan_info vlan_info = {4, 100, 2, cpu_to_be16(0x88a8).raw, 0};
    ifla_vf_tx_rate tx_rate = {3, 40};
    ifla_vf_rate rate = {3, 10, 20};
    // The values 5 here and 9 for trust are reduced to true before the driver sees them.
    ifla_vf_spoofchk spoof = {3, 5};
    ifla_vf_link_state link = {3, 2};
    ifla_vf_rss_query_en rss = {3, 0};
    ifla_vf_trust trust = {3, 9};
    std::string one_vlan = attr(IFLA_VF_VLAN_LIST | NLA_F_NESTED, attr_rec(IFLA_VF_VLAN_INFO, vlan_info));
    vf_log.clear();
    // Trust is put first in the entry, yet its call is the last in the log. The set routine looks
    // the settings up in an order of its own, and the order in the message has no effect.
    std::string entry = attr_rec(IFLA_VF_TRUST, trust) + attr_rec(IFLA_VF_MAC, mac) + attr_rec(IFLA_VF_VLAN, vlan) +
                        one_vlan + attr_rec(IFLA_VF_TX_RATE, tx_rate) + attr_rec(IFLA_VF_RATE, rate) +
                        attr_rec(IFLA_VF_SPOOFCHK, spoof) + attr_rec(IFLA_VF_LINK_STATE, link) +
                        attr_rec(IFLA_VF_RSS_QUERY_EN, rss);
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + vf_list(vf_entry(entry))).error, 0);
    // The three lines with "bool" are spoof checking (5 becomes 1), the RSS query (0) and trust (9
    // becomes 1), in that order.
    EXPECT_EQ(vf_log, (std::vector<std::string>{"mac 3 2:9", "vlan 3 9029 255 33024", "vlan 4 100 2 34984",
                                                "rate 3 5 40", "rate 3 10 20", "bool 3 1", "link_state 3 2",
                                                "bool 3 0", "bool 3 1"}));

    // This VF number is the largest int. The mac hook returns 0 whatever number it gets, so the
    // refusal must come from a check made before the driver is called.
    ifla_vf_mac big = {0x7fffffff, {}};
    // The minimum of 30 is above the maximum of 20. The rate hook would take it, so this error too
    // arises before the call.
    ifla_vf_rate inverted = {3, 30, 20};
    // VF 9 makes the query for the present settings fail. The error expected is the driver's own
    // -EIO, not a general one.
    ifla_vf_tx_rate failing_query = {9, 40};
    ifla_vf_guid guid = {3, 0, 0x1122334455667788ull};
    // The first three rows break the nesting and the others a single setting. A VLAN list has to
    // hold exactly one record here: an empty list gives -EINVAL, two records give -EOPNOTSUPP. A
    // record too short inside that list gives -EINVAL, while a short MAC setting is caught earlier
    // by the policy with -ERANGE.
    struct {
        std::string list;
        int error;
    } cases[] = {
        {vf_list(vf_entry("")), -EINVAL},                                    // no setting at all
        {vf_list(attr(2 | NLA_F_NESTED, attr_rec(IFLA_VF_MAC, mac))), -EINVAL}, // not a VF entry
        {vf_list(attr(IFLA_VF_INFO, "")), -EINVAL},                          // no room for settings
        {vf_list(vf_entry(attr_rec(IFLA_VF_MAC, big))), -EINVAL},
        {vf_list(vf_entry(attr(IFLA_VF_MAC, std::string(20, '\0')))), -ERANGE}, // shorter than its record
        {vf_list(vf_entry(attr_rec(IFLA_VF_RATE, inverted))), -EINVAL},
        {vf_list(vf_entry(attr_rec(IFLA_VF_TX_RATE, failing_query))), -EIO},
        {vf_list(vf_entry(attr(IFLA_VF_VLAN_LIST | NLA_F_NESTED, ""))), -EINVAL},
        {vf_list(vf_entry(attr(IFLA_VF_VLAN_LIST | NLA_F_NESTED, attr_rec(IFLA_VF_VLAN_INFO, vlan_info) +
                                                                   attr_rec(IFLA_VF_VLAN_INFO, vlan_info)))),
         -EOPNOTSUPP},
        {vf_list(vf_entry(attr(IFLA_VF_VLAN_LIST | NLA_F_NESTED, attr(IFLA_VF_VLAN_INFO, std::string(12, '\0'))))),
         -EINVAL},
        {vf_list(vf_entry(attr_rec(IFLA_VF_IB_NODE_GUID, guid))), -EOPNOTSUPP}, // not an InfiniBand device
        {vf_list(vf_entry(attr_u32(IFLA_VF_BROADCAST, 0))), -EINVAL},
    };
    for (auto &c : cases) {
        vf_log.clear();
        EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + c.list).error, c.error);
    }
    // On an InfiniBand device the GUIDs go through with their types.
    dev->type = 32;
    vf_log.clear();
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) +
                                           vf_list(vf_entry(attr_rec(IFLA_VF_IB_NODE_GUID, guid) +
                                                            attr_rec(IFLA_VF_IB_PORT_GUID, guid))))
                  .error,
              0);
    // The long number is 0x1122334455667788 in decimal. The types 10 and 11 are the two attribute
    // numbers, node before port.
    EXPECT_EQ(vf_log, (std::vector<std::string>{"guid 3 1234605616436508552 10", "guid 3 1234605616436508552 11"}));
    dev->type = 1;

    // VF ports, the device's own port and the device map.
    std::string port = attr_u32(IFLA_PORT_VF, 6) + attr_str(IFLA_PORT_PROFILE, "p");
    vf_log.clear();
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr(IFLA_VF_PORTS | NLA_F_NESTED,
                                                                   attr(IFLA_VF_PORT | NLA_F_NESTED, port)) +
                                           attr(IFLA_PORT_SELF | NLA_F_NESTED, attr_str(IFLA_PORT_PROFILE, "q")))
                  .error,
              0);
    // The VF's port is handed over before the device's own. The first takes its number from the
    // port entry, the second gets -1.
    EXPECT_EQ(vf_log, (std::vector<std::string>{"port 6 profile", "port -1 profile"}));
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr(IFLA_VF_PORTS | NLA_F_NESTED,
                                                                   attr(IFLA_VF_PORT | NLA_F_NESTED,
                                                                        attr_str(IFLA_PORT_PROFILE, "p"))))
                  .error,
              -EOPNOTSUPP) << "a port entry without its function";
    // The inner attribute has type 3 instead of the VF port type. The port inside is a good one,
    // so the wrapper alone causes the refusal.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr(IFLA_VF_PORTS | NLA_F_NESTED,
                                                                   attr(3 | NLA_F_NESTED, port)))
                  .error,
              -EINVAL);
    // Each of the first four values is too wide for the driver's map on purpose. The high parts
    // are dropped: 0x123456789a becomes 0x3456789a, 0xfedcba9876 becomes 0xdcba9876, 0x12345
    // becomes 0x2345 and the interrupt 0x1ff becomes 255.
    rtnl_link_ifmap map = {0x123456789aull, 0xfedcba9876ull, 0x12345ull, 0x1ff, 7, 3, {}};
    vf_log.clear();
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_rec(IFLA_MAP, map)).error, 0);
    EXPECT_EQ(vf_log, (std::vector<std::string>{"map " + std::to_string(0x3456789au) + " " +
                                                std::to_string(0xdcba9876u) + " " + std::to_string(0x2345) +
                                                " 255 7 3"}));
    // The same map that was just accepted is now refused, so the missing hook is the cause and not
    // the content.
    cfg.ops.ndo_set_config = nullptr;
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_rec(IFLA_MAP, map)).error, -EOPNOTSUPP);
    cfg.ops.ndo_set_vf_port = nullptr;
    // Even an empty port attribute is refused once the hook is gone.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr(IFLA_PORT_SELF | NLA_F_NESTED, "")).error,
              -EOPNOTSUPP);
    close_now(fd);
    net_test::remove_dev(dev);
}

// ---- set: protocol-down, program attachment, operational state, masters ----------------------------

std::string reasons(const std::string &items) { return attr(IFLA_PROTO_DOWN_REASON | NLA_F_NESTED, items); }

TEST_F(setlink_env, protocol_down_and_its_reasons)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slkpd0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    ack a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u8(IFLA_PROTO_DOWN, 1));
    EXPECT_EQ(a.error, -EOPNOTSUPP);
    EXPECT_EQ(a.msg, "Protodown not supported by device");
    dev->change_proto_down = true;
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u8(IFLA_PROTO_DOWN, 1) +
                                           reasons(attr_u32(IFLA_PROTO_DOWN_REASON_MASK, 0x6) +
                                                   attr_u32(IFLA_PROTO_DOWN_REASON_VALUE, 0x4)))
                  .error,
              0);
    // The mask 0x6 names the bits to change and the value 0x4 gives their new state: (0 & ~0x6) |
    // (0x4 & 0x6) = 0x4. Bit 0x2 was named too and stays clear.
    EXPECT_TRUE(dev->proto_down);
    EXPECT_EQ(dev->proto_down_reason, 0x4u);
    // The reason 0x4 is still set from the request before, and protocol-down cannot be cleared
    // while a reason is left.
    a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u8(IFLA_PROTO_DOWN, 0));
    EXPECT_EQ(a.error, -EBUSY);
    EXPECT_EQ(a.msg, "Cannot clear protodown, active reasons");
    EXPECT_TRUE(dev->proto_down);
    // A mask without a value does not say what the named bits should become, so it is refused and
    // the reasons stay as they were.
    a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + reasons(attr_u32(IFLA_PROTO_DOWN_REASON_MASK, 0x4)));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Invalid protodown reason value");
    // Clearing the reason bit with the same request lets protocol-down go.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u8(IFLA_PROTO_DOWN, 0) +
                                           reasons(attr_u32(IFLA_PROTO_DOWN_REASON_MASK, 0x4) +
                                                   attr_u32(IFLA_PROTO_DOWN_REASON_VALUE, 0)))
                  .error,
              0);
    // This works in one request because the reasons are handled before the flag: (0x4 & ~0x4) | 0
    // = 0, and with no reason left the flag may be cleared.
    EXPECT_FALSE(dev->proto_down);
    EXPECT_EQ(dev->proto_down_reason, 0u);
    // Without a mask the value replaces every reason.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + reasons(attr_u32(IFLA_PROTO_DOWN_REASON_VALUE, 9))).error,
              0);
    // Protocol-down is off at this point, so a reason can be stored without it. The value 9
    // replaces the old reasons as a whole.
    EXPECT_EQ(dev->proto_down_reason, 9u);
    close_now(fd);
    net_test::remove_dev(dev);
}

std::string xdp(const std::string &items) { return attr(IFLA_XDP | NLA_F_NESTED, items); }

TEST_F(setlink_env, program_attachment_is_checked_then_refused)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slkxdp0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // The rows follow the checks: the policy first, then unknown flag bits (32), then more than
    // one mode among 2, 4 and 8. Flag 16 asks to replace a program and needs the expected one, so
    // without it the request ends in -EINVAL. With it the request gets as far as the attach path
    // and ends in -EOPNOTSUPP.
    struct {
        std::string items;
        int error;
        const char *msg;
    } cases[] = {
        // The attach mode and program id are answers: the policy refuses them.
        {attr_u8(IFLA_XDP_ATTACHED, 1), -EINVAL, "Attribute failed policy validation"},
        {attr_u32(IFLA_XDP_PROG_ID, 1), -EINVAL, "Attribute failed policy validation"},
        {attr_u32(IFLA_XDP_FLAGS, 32), -EINVAL, ""},
        {attr_u32(IFLA_XDP_FLAGS, 2 | 4), -EINVAL, "Only one XDP mode flag can be set"},
        {attr_u32(IFLA_XDP_FLAGS, 4 | 8), -EINVAL, "Only one XDP mode flag can be set"},
        {attr_u32(IFLA_XDP_FD, 3) + attr_u32(IFLA_XDP_FLAGS, 16), -EINVAL, ""},
        // (packet programs and XDP) a named program goes to the attach path, which has none.
        {attr_u32(IFLA_XDP_FD, 3) + attr_u32(IFLA_XDP_FLAGS, 16 | 2) + attr_u32(IFLA_XDP_EXPECTED_FD, 4), -EOPNOTSUPP,
         ""},
        {attr_u32(IFLA_XDP_FD, 3), -EOPNOTSUPP, ""},
        {attr_u32(IFLA_XDP_FLAGS, 1 | 2), 0, ""}, // no program named: nothing to do
    };
    for (auto &c : cases) {
        ack a = request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + xdp(c.items));
        EXPECT_EQ(a.error, c.error) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    close_now(fd);
    net_test::remove_dev(dev);
}

TEST_F(setlink_env, operational_state_requests_follow_the_current_state)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slkop0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    // Dormant and testing are taken from up, and dormant from unknown too, but not from down. Up
    // is taken from dormant, testing or unknown unless the matching state bit is still set. A
    // request for down or for an unknown number changes nothing and is still acknowledged with 0,
    // which is why the loop expects no error.
    struct {
        u8 state;
        unsigned long bits; // dormant or testing state bits
        u8 request;
        u8 result;
    } cases[] = {
        {IF_OPER_UP, 0, IF_OPER_DORMANT, IF_OPER_DORMANT},
        {IF_OPER_UNKNOWN, 0, IF_OPER_DORMANT, IF_OPER_DORMANT},
        {IF_OPER_DOWN, 0, IF_OPER_DORMANT, IF_OPER_DOWN},
        {IF_OPER_DORMANT, 0, IF_OPER_UP, IF_OPER_UP},
        {IF_OPER_TESTING, 0, IF_OPER_UP, IF_OPER_UP},
        {IF_OPER_UNKNOWN, 0, IF_OPER_UP, IF_OPER_UP},
        {IF_OPER_DORMANT, 1ul << __LINK_STATE_DORMANT, IF_OPER_UP, IF_OPER_DORMANT},
        {IF_OPER_TESTING, 1ul << __LINK_STATE_TESTING, IF_OPER_UP, IF_OPER_TESTING},
        {IF_OPER_LOWERLAYERDOWN, 0, IF_OPER_UP, IF_OPER_LOWERLAYERDOWN},
        {IF_OPER_UP, 0, IF_OPER_TESTING, IF_OPER_TESTING},
        {IF_OPER_DOWN, 0, IF_OPER_TESTING, IF_OPER_DOWN},
        {IF_OPER_UP, 0, IF_OPER_DOWN, IF_OPER_UP},
        {IF_OPER_UP, 0, 9, IF_OPER_UP},
    };
    for (auto &c : cases) {
        // The state is written straight into the device, so each row starts from its own state and
        // not from the result of the row before.
        dev->operstate = c.state;
        // Both bits are cleared before the row's own bit is set. Otherwise a dormant bit from an
        // earlier row would block a later change to up.
        dev->state = (dev->state & ~(1ul << __LINK_STATE_DORMANT | 1ul << __LINK_STATE_TESTING)) | c.bits;
        EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u8(IFLA_OPERSTATE, c.request)).error, 0);
        EXPECT_EQ(dev->operstate, c.result) << int(c.state) << " " << int(c.request);
    }
    dev->state &= ~(1ul << __LINK_STATE_DORMANT | 1ul << __LINK_STATE_TESTING);
    // A change of state is announced when the device is up; an unchanged one is not.
    testdev::start(dev);
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    // Starting the device may have changed the state, so it is set to up once more. The request
    // for dormant is then a real change, and the same request sent again is not.
    dev->operstate = IF_OPER_UP;
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u8(IFLA_OPERSTATE, IF_OPER_DORMANT)).error, 0);
    EXPECT_EQ(heard(listener, "slkop0").size(), 1u);
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(dev->ifindex) + attr_u8(IFLA_OPERSTATE, IF_OPER_DORMANT)).error, 0);
    EXPECT_EQ(heard(listener, "slkop0").size(), 0u);
    // The up flag and the start bit are taken back by hand, so the device is down again when it is
    // removed.
    dev->flags &= ~IFF_UP;
    dev->state &= ~(1ul << __LINK_STATE_START);
    close_now(listener);
    close_now(fd);
    net_test::remove_dev(dev);
}

std::vector<std::string> master_log;
// The operation's first argument is the master, while the link call takes the lower device first
// and the upper one second, so the two swap places. The log line is written before the link is
// made and would be there even if linking failed.
int add_slave(net_device *m, net_device *s, netlink_extack *)
{
    master_log.push_back(std::string("add ") + m->name + " " + s->name);
    return netdev_master_upper_dev_link(s, m, nullptr, nullptr, nullptr);
}
// Has to undo the link itself. If it did not, the test would still find the old master when it
// asks for the next change.
int del_slave(net_device *m, net_device *s)
{
    master_log.push_back(std::string("del ") + m->name + " " + s->name);
    netdev_upper_dev_unlink(s, m);
    return 0;
}

TEST_F(setlink_env, master_changes_call_the_masters_operations)
{
    // Each device gets a configuration of its own, so that the hooks can be given to the first
    // master and withheld from the second.
    testdev::config mcfg, mcfg2, scfg;
    net_device *m1 = add_eth(mcfg, "slkm1");
    net_device *m2 = add_eth(mcfg2, "slkm2");
    net_device *s = add_eth(scfg, "slks0");
    ASSERT_TRUE(m1 && m2 && s);
    int fd = route_socket();
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, u32(m1->ifindex))).error,
              -EOPNOTSUPP);
    mcfg.ops.ndo_add_slave = add_slave;
    mcfg.ops.ndo_del_slave = del_slave;
    master_log.clear();
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, u32(m1->ifindex))).error, 0);
    // The same master again is a success without a call to the driver, which is why the log has no
    // second "add" at this point.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, u32(m1->ifindex))).error, 0);
    rtnl_lock();
    // The master is looked up under rtnl, since the link between the two devices is protected by
    // it.
    EXPECT_EQ(netdev_master_upper_dev_get(s), m1);
    rtnl_unlock();
    // A move to a master without the operation releases first, then fails.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, u32(m2->ifindex))).error,
              -EOPNOTSUPP);
    // The failed move left the device without a master, so joining the first one is a new "add"
    // and not the silent case seen before.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, u32(m1->ifindex))).error, 0);
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, 0)).error, 0);
    // There is no master left to release, so this request succeeds without adding a line to the
    // log.
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, 0)).error, 0);
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(s->ifindex) + attr_u32(IFLA_MASTER, 77777)).error, -EINVAL);
    // Seven requests leave four lines: join, release by the failed move, join again, release by
    // master 0. The repeated join, the repeated release and the unknown index 77777 add nothing.
    EXPECT_EQ(master_log, (std::vector<std::string>{"add slkm1 slks0", "del slkm1 slks0", "add slkm1 slks0",
                                                    "del slkm1 slks0"}));
    close_now(fd);
    net_test::remove_dev(s);
    net_test::remove_dev(m2);
    net_test::remove_dev(m1);
}

// ---- new: existing devices, kinds, creation ------------------------------------------------------

std::string linkinfo(const std::string &items) { return attr(IFLA_LINKINFO | NLA_F_NESTED, items); }

TEST_F(setlink_env, new_link_for_an_existing_device_and_for_none)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slknew0");
    ASSERT_NE(dev, nullptr);
    // An uncommon group number, so that the request for the whole group further down reaches this
    // test's devices and no others.
    dev->group = 41;
    int fd = route_socket();
    // The flags decide between the outcomes. An existing device is an error with the exclusive
    // flag, whether it is named by index or by name. A missing one is -ENODEV without the create
    // flag, and with it the request fails for want of a kind. The device map is refused for a new
    // device before the kind matters, so that row has no message.
    struct {
        std::string body;
        u16 flags;
        int error;
        const char *msg;
    } cases[] = {
        {ifinfo(dev->ifindex), NLM_F_CREATE | NLM_F_EXCL, -EEXIST, ""},
        {ifinfo(0) + attr_str(IFLA_IFNAME, "slknew0"), NLM_F_CREATE | NLM_F_EXCL, -EEXIST, ""},
        {ifinfo(dev->ifindex), NLM_F_REPLACE, -EOPNOTSUPP, ""},
        {ifinfo(-1), 0, -EINVAL, "ifindex can't be negative"},
        {ifinfo(0) + attr_str(IFLA_IFNAME, "slknone"), 0, -ENODEV, ""},
        {ifinfo(0), 0, -ENODEV, ""},
        {ifinfo(0) + attr_str(IFLA_IFNAME, "slknone"), NLM_F_CREATE, -EOPNOTSUPP, "Unknown device type"},
        {ifinfo(0) + attr_str(IFLA_IFNAME, "slknone") + attr_rec(IFLA_MAP, rtnl_link_ifmap{}), NLM_F_CREATE,
         -EOPNOTSUPP, ""},
        // Kind data for a device without that kind.
        {ifinfo(dev->ifindex) + linkinfo(attr_str(IFLA_INFO_KIND, "slkkind") + attr(IFLA_INFO_DATA | NLA_F_NESTED, "")),
         0, -EOPNOTSUPP, ""},
        // Slave data for a device without a master.
        {ifinfo(dev->ifindex) + linkinfo(attr(IFLA_INFO_SLAVE_DATA | NLA_F_NESTED, "")), 0, -EOPNOTSUPP, ""},
    };
    // The stub answers 1, a failure, so the kind in the table stays unknown and no real loader is
    // asked. It is a global hook, which is why the test sets it back to null at the end.
    hosted_request_module = [](const char *, bool) { return 1; };
    for (auto &c : cases) {
        ack a = request(fd, RTM_NEWLINK, c.body, c.flags);
        EXPECT_EQ(a.error, c.error) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    // Without create a new-link request changes the device it names, or every device of a group.
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(dev->ifindex) + attr_u32(IFLA_TXQLEN, 55)).error, 0);
    EXPECT_EQ(dev->tx_queue_len, 55u);
    testdev::config cfg2;
    net_device *dev2 = add_eth(cfg2, "slknew1");
    ASSERT_NE(dev2, nullptr);
    dev2->group = 41;
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(0) + attr_u32(IFLA_GROUP, 41) + attr_u32(IFLA_TXQLEN, 66)).error, 0);
    EXPECT_EQ(dev->tx_queue_len, 66u);
    EXPECT_EQ(dev2->tx_queue_len, 66u);
    // No device is in group 42. A change to an empty group is a success that does nothing, whereas
    // deleting an empty group is an error.
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(0) + attr_u32(IFLA_GROUP, 42) + attr_u32(IFLA_TXQLEN, 67)).error, 0);
    hosted_request_module = nullptr;
    close_now(fd);
    net_test::remove_dev(dev2);
    net_test::remove_dev(dev);
}

TEST_F(setlink_env, unknown_kind_asks_for_its_module_once_then_is_an_unknown_device_type)
{
    // The hook is a plain function pointer, so the lambda may not capture anything. The list is
    // static for that reason and is cleared first, in case the test runs more than once in a
    // process.
    static std::vector<std::string> requests;
    requests.clear();
    hosted_request_module = [](const char *name, bool wait) {
        requests.push_back(std::string(name) + (wait ? " wait" : " nowait"));
        // A result other than 0 says that loading failed, so the kind is still unknown when it is
        // looked up again.
        return 1;
    };
    int fd = route_socket();
    ack a = request(fd, RTM_NEWLINK, ifinfo(0) + attr_str(IFLA_IFNAME, "foo0") + linkinfo(attr_str(IFLA_INFO_KIND, "foo")),
                    NLM_F_CREATE | NLM_F_EXCL);
    // The hook is taken off before the checks, so that it is gone whatever they find.
    hosted_request_module = nullptr;
    EXPECT_EQ(a.error, -EOPNOTSUPP);
    EXPECT_EQ(a.msg, "Unknown device type");
    // The module's name is the kind with the prefix "rtnl-link-", and the caller waits for the
    // loader. A single entry shows that the request did not ask a second time after the failure.
    EXPECT_EQ(requests, std::vector<std::string>{"rtnl-link-foo wait"});
    EXPECT_EQ(dev_by_name("foo0"), nullptr);
    close_now(fd);
}

// A link kind whose devices are test devices.
testdev::config kind_cfg;
std::vector<std::string> kind_log;

// The data array is null when a request has no kind data, hence the test before the index. The
// value 13 fails with -EDOM, an error not used elsewhere in these tests, so seeing it in the
// answer proves that it came from here.
int kind_validate(nlattr *tb[], nlattr *data[], netlink_extack *extack)
{
    if (data && data[1] && nla_get_u32(data[1]) == 13) {
        nl_set_err_msg(extack, "unlucky");
        return -EDOM;
    }
    return 0;
}

// Called when a request names an existing device of this kind. The value is logged if there is
// one, so the test can tell which of its requests got this far.
int kind_changelink(net_device *dev, nlattr *tb[], nlattr *data[], netlink_extack *)
{
    kind_log.push_back(std::string("changelink ") + dev->name + (data && data[1] ? " " + std::to_string(nla_get_u32(data[1])) : ""));
    return 0;
}

// Puts the device on the caller's list instead of removing it at once, so that a group deletion
// can take its devices down together.
void kind_dellink(net_device *dev, list_head *head)
{
    kind_log.push_back(std::string("dellink ") + dev->name);
    unregister_netdevice_queue(dev, head);
}

// The policy is indexed by attribute type, so it needs maxtype + 1 entries, with the unused type 0
// in front.
constexpr nla_policy kind_policy[2] = {NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U32)};

// This kind has no newlink operation, so the request code registers the new device by itself. The
// pair kind further down has one and must do the registration in it.
link_kind_ops test_kind = [] {
    link_kind_ops o = {};
    o.kind = "slkkind";
    o.priv_size = testdev::priv_size;
    o.setup = testdev::kind_setup;
    o.maxtype = 1;
    o.policy = kind_policy;
    o.validate = kind_validate;
    o.changelink = kind_changelink;
    o.dellink = kind_dellink;
    return o;
}();

struct kind_env : setlink_env {
    void SetUp() override
    {
        setlink_env::SetUp();
        // Starts from a fresh configuration, so that settings such as a failing open from an
        // earlier test do not carry over.
        kind_cfg = testdev::config();
        kind_cfg.xmit = true;
        // The devices are created by requests and no test frees them, so they have to be freed as
        // part of their own removal.
        kind_cfg.free_on_todo = true;
        testdev::kind_config = &kind_cfg;
        kind_log.clear();
        // Comes after the configuration is in place, because a device can be made as soon as the
        // kind is registered.
        ASSERT_EQ(rtnl_link_register(&test_kind), 0);
    }
    void TearDown() override
    {
        // Unregistering the kind also removes devices of it that a test left behind. It goes
        // before the pointer is cleared, so those devices still have their configuration while
        // they are taken down.
        rtnl_link_unregister(&test_kind);
        testdev::kind_config = nullptr;
        setlink_env::TearDown();
    }
};

// Without data the data attribute is left out altogether and not sent as an empty nest, so the
// kind's operations see the case of no data.
std::string kind_info(const std::string &data = "")
{
    return linkinfo(attr_str(IFLA_INFO_KIND, "slkkind") + (data.empty() ? "" : attr(IFLA_INFO_DATA | NLA_F_NESTED, data)));
}

TEST_F(kind_env, creation_configures_the_device_and_announces_it_once_with_every_flag)
{
    int fd = route_socket();
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(0, IFF_UP, IFF_UP) + attr_str(IFLA_IFNAME, "slkk0") +
                                           attr_u32(IFLA_MTU, 1400) + attr_u32(IFLA_TXQLEN, 12) +
                                           attr_u32(IFLA_GROUP, 5) + attr_u32(IFLA_NUM_TX_QUEUES, 3) +
                                           attr_u32(IFLA_GSO_MAX_SIZE, 30000) + kind_info(),
                      NLM_F_CREATE | NLM_F_EXCL)
                  .error,
              0);
    net_device *dev = dev_by_name("slkk0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->rtnl_link_ops, &test_kind);
    EXPECT_EQ(dev->rtnl_link_state, RTNL_LINK_INITIALIZED);
    EXPECT_EQ(dev->mtu, 1400u);
    EXPECT_EQ(dev->tx_queue_len, 12u);
    EXPECT_EQ(dev->group, 5u);
    EXPECT_EQ(dev->num_tx_queues, 3u);
    EXPECT_EQ(dev->gso_max_size, 30000u);
    // 30000 is below 65536, so the IPv4 size follows, just as it does when an existing device is
    // changed.
    EXPECT_EQ(dev->gso_ipv4_max_size, 30000u);
    // 3 marks a name given by the user. The device made without a name below has 1, for a name
    // completed with a number.
    EXPECT_EQ(dev->name_assign_type, 3);
    EXPECT_TRUE(dev->flags & IFF_UP);
    std::vector<heard_msg> got = heard(listener, "slkk0");
    ASSERT_EQ(got.size(), 1u) << "registration is announced by the request, once";
    EXPECT_EQ(got[0].type, RTM_NEWLINK);
    // To a listener everything about a new device is new, so every bit of the change mask is set.
    // A device changed later is announced with mask 0.
    EXPECT_EQ(got[0].ifm.ifi_change, 0xffffffffu);
    // The request waits with the announcement until the flags have been applied, so the one
    // message already shows the device up.
    EXPECT_TRUE(got[0].ifm.ifi_flags & IFF_UP);

    // Without a name the kind's name and a number; the requested index is taken.
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(4242) + kind_info(), NLM_F_CREATE).error, 0);
    net_device *numbered = dev_by_name("slkkind0");
    ASSERT_NE(numbered, nullptr);
    EXPECT_EQ(numbered->ifindex, 4242);
    EXPECT_EQ(numbered->name_assign_type, 1);

    // Kind data: validated, then changelink of an existing device of the kind.
    ack a = request(fd, RTM_NEWLINK, ifinfo(dev->ifindex) + kind_info(attr_u32(1, 13)));
    EXPECT_EQ(a.error, -EDOM);
    EXPECT_EQ(a.msg, "unlucky");
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(dev->ifindex) + kind_info(attr_u32(1, 8))).error, 0);
    // The log holds the value 8 and nothing for 13: the kind's check runs before its change
    // operation, and a refused value does not reach the device.
    EXPECT_EQ(kind_log, std::vector<std::string>{"changelink slkk0 8"});
    // Empties the queue, which by now holds the numbered device and the change to 8, so that the
    // next count covers one request.
    heard(listener);
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(dev->ifindex) + kind_info(attr_u32(1, 9))).error, 0);
    EXPECT_EQ(heard(listener, "slkk0").size(), 1u) << "a kind change announces the device";

    // 4097 queues is refused as well as 0. The MTU 0x80000000 counts as too small and not as too
    // large, since it is negative when taken as a signed number. The last row names a namespace id
    // that does not exist.
    struct {
        std::string attrs;
        int error;
        const char *msg;
    } refused[] = {
        {attr_u32(IFLA_NUM_TX_QUEUES, 0), -EINVAL, "Invalid number of transmit queues"},
        {attr_u32(IFLA_NUM_TX_QUEUES, 4097), -EINVAL, "Invalid number of transmit queues"},
        {attr_u32(IFLA_NUM_RX_QUEUES, 0), -EINVAL, "Invalid number of receive queues"},
        {attr_u32(IFLA_NUM_RX_QUEUES, 4097), -EINVAL, "Invalid number of receive queues"},
        {attr_u32(IFLA_MTU, 0x80000000u), -EINVAL, "mtu less than device minimum"},
        {attr_str(IFLA_IFNAME, "slkk0"), -EEXIST, ""}, // exclusive: an existing device is an error
        {attr_u32(IFLA_LINK_NETNSID, 12345), -EINVAL, "Unknown network namespace id"},
    };
    for (auto &c : refused) {
        ack r = request(fd, RTM_NEWLINK, ifinfo(0) + c.attrs + kind_info(), NLM_F_CREATE | NLM_F_EXCL);
        EXPECT_EQ(r.error, c.error) << c.msg;
        EXPECT_EQ(r.msg, c.msg);
    }
    // The name slkkind0 is taken, so a device left over from a request without a name would have
    // been called slkkind1.
    EXPECT_EQ(dev_by_name("slkkind1"), nullptr) << "no refused request left a device";

    // A device whose flags cannot be applied is removed again through the kind.
    kind_cfg.open_result = -EIO;
    kind_log.clear();
    // The open hook fails, so the device has already been created and registered when bringing it
    // up goes wrong. The driver's error is returned and the new device has to disappear again.
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(0, IFF_UP, IFF_UP) + attr_str(IFLA_IFNAME, "slkk1") + kind_info(),
                      NLM_F_CREATE)
                  .error,
              -EIO);
    EXPECT_EQ(dev_by_name("slkk1"), nullptr);
    kind_cfg.open_result = 0;

    // Deletion goes through the kind.
    kind_log.clear();
    EXPECT_EQ(request(fd, RTM_DELLINK, ifinfo(0) + attr_str(IFLA_IFNAME, "slkkind0")).error, 0);
    EXPECT_EQ(kind_log, std::vector<std::string>{"dellink slkkind0"});
    EXPECT_EQ(dev_by_name("slkkind0"), nullptr);
    heard(listener);
    // After this request the device is gone and dev must not be used any more. The checks below
    // work with its name and the messages heard.
    EXPECT_EQ(request(fd, RTM_DELLINK, ifinfo(dev->ifindex)).error, 0);
    got = heard(listener, "slkk0");
    // Closing the device announces its flags, then its removal.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, RTM_NEWLINK);
    EXPECT_FALSE(got[0].ifm.ifi_flags & IFF_UP);
    EXPECT_EQ(got[1].type, RTM_DELLINK);
    close_now(listener);
    close_now(fd);
}

// A kind that makes pairs: its data attribute 1 holds the peer's link message; its newlink
// records the namespaces it was handed and registers the device.
net *peer_seen, *link_seen, *src_seen;
// The attribute is declared as plain bytes, so the policy has nothing to say about its content. A
// peer message that is too short is found when the message itself is read.
constexpr nla_policy peer_policy[2] = {NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_BINARY)};

// Stores what it was handed so the test can compare it, then registers the device. A kind with
// this operation has to do that itself, and its result becomes the result of the request.
int peer_newlink(net_device *dev, void *p, netlink_extack *)
{
    auto *params = static_cast<rtnl_newlink_params *>(p);
    peer_seen = params->peer_net;
    link_seen = params->link_net;
    src_seen = params->src_net;
    return register_netdevice(dev);
}

link_kind_ops peer_kind = [] {
    link_kind_ops o = {};
    o.kind = "slkpeer";
    o.priv_size = testdev::priv_size;
    o.setup = testdev::kind_setup;
    o.maxtype = 1;
    o.policy = peer_policy;
    // Names the data attribute that holds the peer's message. From it the request code knows where
    // to look for the peer's namespace before it calls newlink.
    o.peer_type = 1;
    o.newlink = peer_newlink;
    return o;
}();

TEST_F(kind_env, a_pair_kind_is_handed_the_peer_namespace_of_its_peer_message)
{
    ASSERT_EQ(rtnl_link_register(&peer_kind), 0);
    net *other = net_test::new_net();
    ASSERT_FALSE(IS_ERR(other));
    long nsfd = net_test::ns_fd(&other->ns);
    ASSERT_GE(nsfd, 0);
    int fd = route_socket();
    // Wraps a peer message as data attribute 1 of the kind. The peer message is built like a
    // request of its own, with a link header followed by attributes.
    auto pair = [&](const std::string &peer_msg) {
        return linkinfo(attr_str(IFLA_INFO_KIND, "slkpeer") +
                        attr(IFLA_INFO_DATA | NLA_F_NESTED, attr(1, peer_msg)));
    };
    peer_seen = link_seen = src_seen = nullptr;
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(0) + attr_str(IFLA_IFNAME, "slkp0") +
                                           pair(ifinfo(0) + attr_u32(IFLA_NET_NS_FD, u32(nsfd))),
                      NLM_F_CREATE | NLM_F_EXCL)
                  .error,
              0);
    // The peer's namespace comes from the descriptor inside the peer message. The request has no
    // link namespace, so that one is null, and the source is the namespace the request was sent
    // from.
    EXPECT_EQ(peer_seen, other);
    EXPECT_EQ(link_seen, nullptr);
    EXPECT_EQ(src_seen, &init_net);
    // A peer message without a namespace, and one with a negative index.
    peer_seen = other;
    EXPECT_EQ(request(fd, RTM_NEWLINK, ifinfo(0) + attr_str(IFLA_IFNAME, "slkp1") + pair(ifinfo(0)),
                      NLM_F_CREATE | NLM_F_EXCL)
                  .error,
              0);
    // The variable held the other namespace before the request, so the null can only have been
    // written by the hook.
    EXPECT_EQ(peer_seen, nullptr);
    ack a = request(fd, RTM_NEWLINK, ifinfo(0) + attr_str(IFLA_IFNAME, "slkp2") + pair(ifinfo(-3)),
                    NLM_F_CREATE | NLM_F_EXCL);
    // The index in the outer header is 0 and fine. It is the peer's header with -3 that is
    // refused, by the same rule and with the same text as for a normal request.
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ifindex can't be negative");
    // Three bytes cannot hold the peer's 16-byte link header, so this fails before a device is
    // made.
    a = request(fd, RTM_NEWLINK, ifinfo(0) + attr_str(IFLA_IFNAME, "slkp2") + pair("abc"), NLM_F_CREATE | NLM_F_EXCL);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(dev_by_name("slkp2"), nullptr);
    close_now(fd);
    close_now(nsfd);
    // Takes the kind's remaining devices with it, before the namespace used in the test is let go.
    rtnl_link_unregister(&peer_kind);
    EXPECT_EQ(dev_by_name("slkp0"), nullptr) << "the kind's devices go with it";
    put_net(other);
    net_test::settle_netns();
}

// ---- delete ---------------------------------------------------------------------------------------

TEST_F(kind_env, delete_by_name_index_or_group)
{
    int fd = route_socket();
    testdev::config cfg;
    net_device *plain = add_eth(cfg, "slkplain0");
    ASSERT_NE(plain, nullptr);
    // Three devices of the kind in one group, for the group deletion at the end. The plain device
    // made above has no kind and serves as the one that cannot be deleted this way.
    for (const char *name : {"slkd0", "slkd1", "slkd2"})
        ASSERT_EQ(request(fd, RTM_NEWLINK, ifinfo(0) + attr_str(IFLA_IFNAME, name) + attr_u32(IFLA_GROUP, 70) + kind_info(),
                          NLM_F_CREATE)
                      .error,
                  0);
    // A device without a kind cannot be deleted by request, however it is named. Group 0 gives
    // -EPERM, which sets it apart from the empty group 71 with -ENODEV. Of the namespace
    // attributes the process id is not supported here, while the target id is read and refused
    // because the id is unknown.
    struct {
        std::string body;
        int error;
        const char *msg;
    } cases[] = {
        {ifinfo(1), -EOPNOTSUPP, ""}, // the loopback device has no kind
        {ifinfo(0) + attr_str(IFLA_IFNAME, "lo"), -EOPNOTSUPP, ""},
        {ifinfo(plain->ifindex), -EOPNOTSUPP, ""},
        {ifinfo(0) + attr_str(IFLA_IFNAME, "slkgone"), -ENODEV, ""},
        {ifinfo(99999), -ENODEV, ""},
        {ifinfo(0), -EINVAL, ""},
        {ifinfo(0) + attr_u32(IFLA_GROUP, 0), -EPERM, ""},
        {ifinfo(0) + attr_u32(IFLA_GROUP, 71), -ENODEV, ""},
        {ifinfo(0) + attr_u32(IFLA_NET_NS_PID, 1), -EOPNOTSUPP, "specified netns attribute not supported"},
        {ifinfo(0) + attr_u32(IFLA_TARGET_NETNSID, 999), -EINVAL, ""},
    };
    for (auto &c : cases) {
        ack a = request(fd, RTM_DELLINK, c.body);
        EXPECT_EQ(a.error, c.error) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    EXPECT_NE(dev_by_name("lo"), nullptr);
    // A group that holds a device without a kind is refused whole.
    plain->group = 70;
    EXPECT_EQ(request(fd, RTM_DELLINK, ifinfo(0) + attr_u32(IFLA_GROUP, 70)).error, -EOPNOTSUPP);
    // The kind's devices are all still there, so the members are checked before the first one is
    // removed.
    EXPECT_NE(dev_by_name("slkd0"), nullptr);
    // Puts the plain device back into group 0, so that group 70 holds nothing but devices of the
    // kind and the same request succeeds.
    plain->group = 0;
    kind_log.clear();
    EXPECT_EQ(request(fd, RTM_DELLINK, ifinfo(0) + attr_u32(IFLA_GROUP, 70)).error, 0);
    // One call for each of the three devices made above: the kind's operation runs per device even
    // when a whole group is deleted.
    EXPECT_EQ(kind_log.size(), 3u);
    for (const char *name : {"slkd0", "slkd1", "slkd2"})
        EXPECT_EQ(dev_by_name(name), nullptr) << name;
    close_now(fd);
    net_test::remove_dev(plain);
}

// ---- namespaces -----------------------------------------------------------------------------------

TEST_F(setlink_env, set_moves_a_device_into_the_named_namespace)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slkns0");
    ASSERT_NE(dev, nullptr);
    net *other = net_test::new_net();
    ASSERT_FALSE(IS_ERR(other));
    long nsfd = net_test::ns_fd(&other->ns);
    ASSERT_GE(nsfd, 0);
    int fd = route_socket();
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    // The index is remembered from before the move, because the check afterwards must compare with
    // the old number and not with what the device has by then.
    int index = dev->ifindex;
    // The loopback device never moves.
    ack a = request(fd, RTM_SETLINK, ifinfo(1) + attr_u32(IFLA_NET_NS_FD, u32(nsfd)));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "The interface netns is immutable");
    EXPECT_EQ(request(fd, RTM_SETLINK, ifinfo(index) + attr_u32(IFLA_NET_NS_FD, u32(nsfd)) + attr_u32(IFLA_TXQLEN, 31))
                  .error,
              0);
    EXPECT_EQ(dev_net(dev), other);
    // The queue length was in the same request as the namespace, so the remaining steps still
    // apply to the device after its move.
    EXPECT_EQ(dev->tx_queue_len, 31u);
    EXPECT_EQ(dev_by_name("slkns0"), nullptr);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_index(other, index), dev) << "the index is kept where it is free";
    EXPECT_EQ(__dev_get_by_name(other, "slkns0"), dev);
    rtnl_unlock();
    // The listener sits in the old namespace, where a move looks like a removal. Only the first
    // message is pinned down, hence the check for at least one.
    std::vector<heard_msg> got = heard(listener, "slkns0");
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].type, RTM_DELLINK);
    close_now(listener);
    close_now(fd);
    close_now(nsfd);
    rtnl_lock();
    // The device now lives in the other namespace, so it is unregistered and freed by hand before
    // the last references to that namespace are dropped.
    unregister_netdevice(dev);
    rtnl_unlock();
    free_netdev(dev);
    put_net(other);
    net_test::settle_netns();
}

// ---- alternative names --------------------------------------------------------------------------------

std::string prop_list(const std::string &names) { return attr(IFLA_PROP_LIST | NLA_F_NESTED, names); }

TEST_F(setlink_env, alternative_names_are_added_and_removed_until_the_list_is_full)
{
    testdev::config cfg;
    net_device *dev = add_eth(cfg, "slkalt0");
    ASSERT_NE(dev, nullptr);
    int fd = route_socket();
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    // The device must be up for its changes to be announced. The listener is drained or counted by
    // device name from here on.
    testdev::start(dev);
    // Two names, a skipped entry between them; announced once.
    EXPECT_EQ(request(fd, RTM_NEWLINKPROP, ifinfo(dev->ifindex) +
                                               prop_list(attr_str(IFLA_ALT_IFNAME, "slk-one") + attr_u32(IFLA_MTU, 5) +
                                                         attr_str(IFLA_ALT_IFNAME, "slk-two")))
                  .error,
              0);
    // Two names were added and one message is heard, so the announcement belongs to the request
    // and not to the single name. The MTU entry between them is passed over without an error.
    EXPECT_EQ(heard(listener, "slkalt0").size(), 1u);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "slk-one"), dev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "slk-two"), dev);
    rtnl_unlock();
    // The first error ends the list; the names before it stay.
    EXPECT_EQ(request(fd, RTM_NEWLINKPROP, ifinfo(dev->ifindex) +
                                               prop_list(attr_str(IFLA_ALT_IFNAME, "slk-three") +
                                                         attr_str(IFLA_ALT_IFNAME, "slk-one") +
                                                         attr_str(IFLA_ALT_IFNAME, "slk-four")))
                  .error,
              -EEXIST);
    EXPECT_NE(dev_by_name("slk-three"), nullptr);
    EXPECT_EQ(dev_by_name("slk-four"), nullptr);
    // The request failed at its second name, but the first had been added, so the change is
    // announced in spite of the error.
    EXPECT_EQ(heard(listener, "slkalt0").size(), 1u);
    // The header has index 0, so the alternative name outside the list finds the device, and the
    // same name inside the list is the one removed.
    EXPECT_EQ(request(fd, RTM_DELLINKPROP, ifinfo(0) + attr_str(IFLA_ALT_IFNAME, "slk-two") +
                                               prop_list(attr_str(IFLA_ALT_IFNAME, "slk-two")))
                  .error,
              0);
    EXPECT_EQ(dev_by_name("slk-two"), nullptr);
    // Removing a name that is gone gives -ENOENT, and the device's main name cannot be removed as
    // if it were an alternative one. A request without a list is a success with nothing to do. In
    // the last row the four bytes are a header that claims 8 bytes, and the explicit length keeps
    // the string from ending at its first zero byte.
    struct {
        u16 type;
        std::string body;
        int error;
    } cases[] = {
        {RTM_DELLINKPROP, ifinfo(dev->ifindex) + prop_list(attr_str(IFLA_ALT_IFNAME, "slk-two")), -ENOENT},
        {RTM_DELLINKPROP, ifinfo(dev->ifindex) + prop_list(attr_str(IFLA_ALT_IFNAME, "slkalt0")), -EINVAL},
        {RTM_NEWLINKPROP, ifinfo(0) + prop_list(attr_str(IFLA_ALT_IFNAME, "slk-x")), -EINVAL},
        {RTM_NEWLINKPROP, ifinfo(99999) + prop_list(attr_str(IFLA_ALT_IFNAME, "slk-x")), -ENODEV},
        {RTM_NEWLINKPROP, ifinfo(dev->ifindex), 0},
        // Strict: a name of 128 characters is too long, an unknown top-level type refused.
        {RTM_NEWLINKPROP, ifinfo(dev->ifindex) + prop_list(attr_str(IFLA_ALT_IFNAME, std::string(128, 'n'))), -ERANGE},
        {RTM_NEWLINKPROP, ifinfo(dev->ifindex) + attr_u32(70, 1), -EINVAL},
        {RTM_NEWLINKPROP, ifinfo(dev->ifindex) + attr_u32(IFLA_NET_NS_FD, 1), -EOPNOTSUPP},
        // Bytes after the last whole attribute.
        {RTM_NEWLINKPROP,
         ifinfo(dev->ifindex) + prop_list(attr_str(IFLA_ALT_IFNAME, "slk-y")) + std::string("\x08\x00\x03\x00", 4),
         -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(request(fd, c.type, c.body).error, c.error) << c.body.size();
    EXPECT_EQ(dev_by_name("slk-x"), nullptr);
    EXPECT_EQ(dev_by_name("slk-y"), nullptr);

    // 132 bytes a name plus 4: the list holds 496 names; the next one is refused.
    rtnl_lock();
    // The two names left from the earlier steps are removed, so the list is empty and the count
    // below starts from zero.
    EXPECT_EQ(netdev_name_node_alt_destroy(dev, "slk-one"), 0);
    EXPECT_EQ(netdev_name_node_alt_destroy(dev, "slk-three"), 0);
    rtnl_unlock();
    std::string names;
    // Each of these names takes 12 bytes in the request, 5952 in all. The limit does not depend on
    // the request's size but on the space the names would need in an answer.
    for (int i = 0; i < 496; i++)
        names += attr_str(IFLA_ALT_IFNAME, "slkn" + std::to_string(i));
    EXPECT_EQ(request(fd, RTM_NEWLINKPROP, ifinfo(dev->ifindex) + prop_list(names)).error, 0);
    // Each name is counted with room for 128 characters and a 4-byte header, however short it is:
    // 132 * 496 + 4 = 65476. One more makes 65608, above the 65535 that an attribute's 16-bit
    // length can express.
    EXPECT_EQ(rtnl_prop_list_size(dev), 132u * 496 + 4);
    ack a = request(fd, RTM_NEWLINKPROP, ifinfo(dev->ifindex) + prop_list(attr_str(IFLA_ALT_IFNAME, "slkn-last")));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "effective property list too long");
    EXPECT_EQ(dev_by_name("slkn-last"), nullptr);
    // Undoes the start from the beginning of the test, so the device is down when it is removed.
    dev->flags &= ~IFF_UP;
    dev->state &= ~(1ul << __LINK_STATE_START);
    close_now(listener);
    close_now(fd);
    net_test::remove_dev(dev);
}

} // namespace
