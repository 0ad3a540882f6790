// Family-7 routing-netlink requests on test devices: forwarding-database adds and deletes with
// their refusals, the default database on an Ethernet device's address lists (the unicast or
// multicast choice, exclusivity, its refusals), the group-3 events, the master and self parts,
// gets, dumps (legacy, filtered, strict, resumed inside a device); bridge setlink and dellink
// with their flag word and the bridge link message of the default writer; the bridge link dump;
// and the multicast-database requests with their entry checks and dump.
#include "net/rtnl_msgs.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <uapi/vorel/if_bridge.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/neighbour.h>
#include <vorel/etherdevice.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace rtnl_test;

// The log is cleared last, so kernel messages printed by the two setup calls above it can't
// satisfy a later search of the log in a test.
struct bridge_env : net_test::netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_netlink_family();
        test_log::clear();
    }
};

constexpr u8 ARPHRD_ETHER_TYPE = 1;

// What the test operations saw: one line per call.
struct op_log {
    // Tests compare this list as a whole, so it proves the order of the calls and also that no
    // further operation ran.
    std::vector<std::string> calls;
    // What most of the recording operations return: 0 for success, or a negative errno that a test
    // stores here to make the operation fail. The dump and multicast-database get recorders have
    // fixed results and ignore it.
    int result = 0;
    bool notified = false; // the self operations report that they notified
};
// The device carries only an untyped pointer, which the tdev constructor sets to its own log. A
// device made in another way has no op_log behind that pointer and must not be passed here.
op_log &log_of(const net_device *dev) { return *static_cast<op_log *>(testdev::config_of(dev).data); }

std::string mac_text(const u8 *a)
{
    // The text needs 17 characters and a terminating zero. uc_addr becomes 02:11:22:33:44:55, the
    // form in which the expected call lines and dump entries are written.
    char b[24];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// A registered test device with its own operation log.
struct tdev {
    testdev::config cfg;
    // The registered device keeps this member's address, so a tdev has to stay where it was built.
    // A copy would own a second log that the device never writes to, and both destructors would
    // remove the same device.
    op_log log;
    // Stays null when allocation or registration fails. A constructor can't return that failure,
    // so the tests assert on this pointer before they go on.
    net_device *dev = nullptr;
    // Builds the configuration, allocates the device, gives an Ethernet device its address and
    // then registers it. The operations in more are how a test installs its recorders; without
    // them the core's default handling is what gets tested.
    tdev(const char *name, bool ether, u32 private_flags = 0, net_device_ops more = {})
    {
        cfg.ether = ether;
        cfg.private_flags = private_flags;
        cfg.more_ops = more;
        cfg.data = &log;
        dev = testdev::alloc(cfg, name);
        if (!dev)
            return;
        if (ether) {
            // The last byte is 0x10 plus the low four bits of the name's last character: fdbr0
            // ends in '0' (0x30) and gets 0x10, while brsbr ends in 'r' (0x72) and gets 0x12.
            // Addresses may therefore repeat within a test, as for fdbda0 and fdbdp0. The 0x02 in
            // front marks a locally administered unicast address.
            const u8 a[6] = {0x02, 0, 0, 0, 0, u8(0x10 + (name[std::strlen(name) - 1] & 0xf))};
            dev_addr_set(dev, a);
        }
        // A device that failed to register is only freed, not removed. Clearing the pointer keeps
        // the destructor from touching the freed device.
        if (testdev::register_locked(dev)) {
            free_netdev(dev);
            dev = nullptr;
        }
    }
    // Locals are destroyed in reverse order. A port_link declared after its devices is undone
    // first, so the devices are no longer linked when they are removed.
    ~tdev()
    {
        if (dev)
            net_test::remove_dev(dev);
    }
    // Reads through dev without a check, so it may only be used after the test has asserted that
    // the device exists.
    int index() const { return dev->ifindex; }
};

// The port below its bridge, as a bridge driver links them.
struct port_link {
    net_device *port, *master;
    // Takes the rtnl lock itself and so must not be built while the caller holds it. A failed link
    // is recorded as a test failure, but construction goes on.
    port_link(net_device *p, net_device *m) : port(p), master(m)
    {
        rtnl_lock();
        EXPECT_EQ(netdev_master_upper_dev_link(port, master, nullptr, nullptr, nullptr), 0);
        rtnl_unlock();
    }
    // Both devices must still be registered here, which holds as long as the link is declared
    // after them.
    ~port_link()
    {
        rtnl_lock();
        netdev_upper_dev_unlink(port, master);
        rtnl_unlock();
    }
};

// Looks for the address itself instead of relying on the list's count, so a test can tell which of
// a device's two lists took the entry. Just the six bytes of an Ethernet address are compared.
bool on_list(hw_addr_list &l, const u8 *addr)
{
    for (netdev_hw_addr *ha : list_entries(&l.list, &netdev_hw_addr::list))
        if (!std::memcmp(ha->addr, addr, 6))
            return true;
    return false;
}

// Gives the raw 12-byte header, to which callers append attributes. The defaults describe a
// permanent entry; strict dumps and gets refuse a state, so their callers pass 0 as the third
// argument. The parameters don't follow the structure's order: ndm(0, 0, 0, 7, 0, 1) sets nothing
// but the family and the pad field.
std::string ndm(int ifindex, u8 flags, u16 state = NUD_PERMANENT, u8 family = 7, u8 type = 0, u8 pad1 = 0)
{
    ndmsg m = {};
    m.ndm_family = family;
    m.ndm_pad1 = pad1;
    m.ndm_ifindex = ifindex;
    m.ndm_state = state;
    m.ndm_flags = flags;
    m.ndm_type = type;
    return bytes(m);
}
// A length other than 6 makes the malformed addresses of the refusal tests, for example n = 5.
std::string lladdr(const u8 *a, size_t n = 6) { return attr(NDA_LLADDR, bytes_of(a, n)); }
std::string ifinfo_body(int index, u8 family = 7, u32 flags = 0, u32 change = 0)
{
    // The values are placed by position: family, pad, type, index, flags, change. The result is 16
    // bytes long, so cutting it to 8 gives a header that is too short.
    ifinfomsg m = {family, 0, 0, index, flags, change};
    return bytes(m);
}

// The lowest bit of the first byte is the group bit. It is clear in 0x02, so this is a unicast
// address.
constexpr u8 uc_addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// The group bit is set, but the address lies in the range 01:80:c2:00:00:00 to 0f reserved for
// link-local protocols. The default database puts it on the unicast list all the same, which makes
// it the special case of the list choice.
constexpr u8 reserved_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
constexpr u8 ipv4_group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// ---- the forwarding database -------------------------------------------------------------------

TEST_F(bridge_env, fdb_add_refusals_give_their_errors_and_texts)
{
    tdev eth("fdbr0", true), plain("fdbr1", false);
    ASSERT_TRUE(eth.dev && plain.dev);
    int fd = route_socket();
    // The rows go from a header cut to 8 of its 12 bytes, through device and address, to the VLAN,
    // whose attribute must be 2 bytes long with an id from 1 to 4094. The last two rows are well
    // formed: no flags and the master flag both ask for a bridge, and this device isn't a bridge
    // port. That refusal carries no text, so the expected message is empty.
    struct refusal {
        const char *name;
        std::string body;
        int error;
        const char *msg;
    } cases[] = {
        {"short header", ndm(eth.index(), NTF_SELF).substr(0, 8), -EINVAL, "Invalid header length"},
        {"index 0", ndm(0, NTF_SELF) + lladdr(uc_addr), -EINVAL, "invalid ifindex"},
        {"unknown index", ndm(99999, NTF_SELF) + lladdr(uc_addr), -ENODEV, "unknown ifindex"},
        {"no address", ndm(eth.index(), NTF_SELF), -EINVAL, "invalid address"},
        {"5-byte address", ndm(eth.index(), NTF_SELF) + lladdr(uc_addr, 5), -EINVAL, "invalid address"},
        {"no Ethernet device", ndm(plain.index(), NTF_SELF) + lladdr(uc_addr), -EINVAL,
         "FDB add only supported for Ethernet devices"},
        {"VLAN of 4 bytes", ndm(eth.index(), NTF_SELF) + lladdr(uc_addr) + attr_u32(NDA_VLAN, 5), -EINVAL,
         "invalid vlan attribute size"},
        {"VLAN 0", ndm(eth.index(), NTF_SELF) + lladdr(uc_addr) + attr_u16(NDA_VLAN, 0), -EINVAL, "invalid vlan id"},
        {"VLAN 4095", ndm(eth.index(), NTF_SELF) + lladdr(uc_addr) + attr_u16(NDA_VLAN, 4095), -EINVAL,
         "invalid vlan id"},
        {"no flags, no bridge port", ndm(eth.index(), 0) + lladdr(uc_addr), -EOPNOTSUPP, ""},
        {"master flag, no bridge port", ndm(eth.index(), NTF_MASTER) + lladdr(uc_addr), -EOPNOTSUPP, ""},
    };
    for (const auto &c : cases) {
        // The create flag is always set, so that a refusal can come only from the body under test.
        ack a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, c.body);
        EXPECT_EQ(a.error, c.error) << c.name;
        EXPECT_EQ(a.msg, c.msg) << c.name;
    }
    EXPECT_EQ(eth.dev->uc.count, 0) << "nothing was added";
    close_now(fd);
}

// Adds three addresses through the default database and checks after each one which list holds it
// and what the listener received.
TEST_F(bridge_env, default_fdb_add_chooses_the_list_by_address_and_notifies_group_3)
{
    tdev eth("fdbd0", true);
    ASSERT_TRUE(eth.dev);
    int fd = route_socket();
    // The argument is a bit mask in which group n is bit n - 1. RTNLGRP_NEIGH is 3, so the mask is
    // 1 << 2 = 4.
    int listener = route_socket(1u << (RTNLGRP_NEIGH - 1));
    struct {
        const u8 *addr;
        bool multicast_list;
    } cases[] = {{uc_addr, false}, {reserved_group, false}, {ipv4_group, true}};
    for (const auto &c : cases) {
        ack a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(eth.index(), NTF_SELF) + lladdr(c.addr));
        ASSERT_EQ(a.error, 0) << mac_text(c.addr) << " " << a.msg;
        // Both lists are checked, so an address put on the wrong list, or on both, fails the test.
        EXPECT_EQ(on_list(eth.dev->uc, c.addr), !c.multicast_list) << mac_text(c.addr);
        EXPECT_EQ(on_list(eth.dev->mc, c.addr), c.multicast_list) << mac_text(c.addr);
        // Draining inside the loop makes the count belong to this address alone: one addition, one
        // event.
        std::vector<std::string> ev = drain(listener);
        ASSERT_EQ(ev.size(), 1u) << mac_text(c.addr);
        auto m = parse_msg<ndmsg>(ev[0]);
        EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNEIGH);
        // An event answers no request, so it carries no flags, and the sender's port is 0, the
        // kernel's.
        EXPECT_EQ(m.h.nlmsg_flags, 0);
        EXPECT_EQ(m.h.nlmsg_pid, 0u);
        EXPECT_EQ(m.fixed.ndm_family, 7);
        EXPECT_EQ(m.fixed.ndm_ifindex, eth.index());
        EXPECT_EQ(m.fixed.ndm_flags, NTF_SELF);
        EXPECT_EQ(m.fixed.ndm_state, NUD_PERMANENT);
        EXPECT_EQ(m.fixed.ndm_type, 0);
        // The address is the only attribute. The request named no VLAN, and the event reports
        // none.
        EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{NDA_LLADDR}));
        EXPECT_EQ(m.attrs[0].payload, bytes_of(c.addr, 6));
    }
    close_now(listener);
    close_now(fd);
}

// Sends the same addition three times for an address of either list. A repeat counts as success,
// and just the exclusive flag turns the existing entry into -EEXIST.
TEST_F(bridge_env, default_fdb_add_again_succeeds_unless_exclusive)
{
    tdev eth("fdbx0", true);
    ASSERT_TRUE(eth.dev);
    int fd = route_socket();
    for (const u8 *addr : {uc_addr, ipv4_group}) {
        std::string body = ndm(eth.index(), NTF_SELF) + lladdr(addr);
        EXPECT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, body).error, 0);
        EXPECT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, body).error, 0) << mac_text(addr);
        EXPECT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, body).error, -EEXIST) << mac_text(addr);
    }
    // Three requests for uc_addr left a single entry. The group address went to the multicast list
    // and doesn't count here.
    EXPECT_EQ(eth.dev->uc.count, 1);
    close_now(fd);
}

TEST_F(bridge_env, default_fdb_add_refuses_states_flags_and_vlans_it_cannot_keep)
{
    tdev eth("fdbv0", true);
    ASSERT_TRUE(eth.dev);
    int fd = route_socket();
    // These refusals come from the default database itself, which explains them in the kernel log
    // and not in the acknowledgement. State 0x02 lacks the permanent bit. VLAN 5 is a valid id in
    // an attribute of the right size, so it passes the general checks and is refused only here.
    struct {
        std::string body;
        const char *log;
    } cases[] = {
        {ndm(eth.index(), NTF_SELF, 0x02) + lladdr(uc_addr), "default FDB implementation only supports local addresses"},
        {ndm(eth.index(), NTF_SELF) + lladdr(uc_addr) + attr_u32(NDA_FLAGS_EXT, 1),
         "invalid flags given to default FDB implementation"},
        {ndm(eth.index(), NTF_SELF) + lladdr(uc_addr) + attr_u16(NDA_VLAN, 5),
         "vlans aren't supported yet for dev_uc|mc_add()"},
    };
    for (const auto &c : cases) {
        // Clearing before each request keeps the text of an earlier row from satisfying this row's
        // search.
        test_log::clear();
        EXPECT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, c.body).error, -EINVAL) << c.log;
        std::string log = test_log::plain();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        // The log line has to name the device too, since the text alone doesn't tell which device
        // refused.
        EXPECT_NE(log.find("fdbv0"), std::string::npos) << log;
    }
    // State 0 is a local entry too.
    EXPECT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(eth.index(), NTF_SELF, 0) + lladdr(uc_addr)).error, 0);
    // The permanent state isn't required for an addition, although the default delete does insist
    // on it.
    EXPECT_TRUE(on_list(eth.dev->uc, uc_addr));
    close_now(fd);
}

TEST_F(bridge_env, fdb_delete_through_the_default_needs_the_permanent_state_and_notifies)
{
    tdev eth("fdbdel0", true), plain("fdbdel1", false);
    ASSERT_TRUE(eth.dev && plain.dev);
    int fd = route_socket();
    int listener = route_socket(1u << (RTNLGRP_NEIGH - 1));
    ASSERT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(eth.index(), NTF_SELF) + lladdr(ipv4_group)).error, 0);
    // Takes away the event of the addition, so that what arrives from here on comes from the
    // deletes.
    drain(listener);

    // State 0 was enough to add an entry but isn't enough to delete one. The entry must survive
    // the refusal, which the next line checks.
    EXPECT_EQ(rtnl_request(fd, RTM_DELNEIGH, 0, ndm(eth.index(), NTF_SELF, 0) + lladdr(ipv4_group)).error, -EINVAL);
    EXPECT_TRUE(on_list(eth.dev->mc, ipv4_group));
    ack nonether = rtnl_request(fd, RTM_DELNEIGH, 0, ndm(plain.index(), NTF_SELF) + lladdr(ipv4_group));
    EXPECT_EQ(nonether.error, -EINVAL);
    EXPECT_EQ(nonether.msg, "FDB delete only supported for Ethernet devices");
    // Neither refused delete may be announced; a listener would otherwise drop an entry that still
    // exists.
    EXPECT_TRUE(drain(listener).empty());

    ASSERT_EQ(rtnl_request(fd, RTM_DELNEIGH, 0, ndm(eth.index(), NTF_SELF) + lladdr(ipv4_group)).error, 0);
    EXPECT_FALSE(on_list(eth.dev->mc, ipv4_group));
    std::vector<std::string> ev = drain(listener);
    ASSERT_EQ(ev.size(), 1u);
    auto m = parse_msg<ndmsg>(ev[0]);
    EXPECT_EQ(m.h.nlmsg_type, RTM_DELNEIGH);
    EXPECT_EQ(m.fixed.ndm_state, NUD_PERMANENT);
    EXPECT_EQ(m.attrs[0].payload, bytes_of(ipv4_group, 6));
    // Deleting what is not there is the address list's error; nothing is announced.
    EXPECT_EQ(rtnl_request(fd, RTM_DELNEIGH, 0, ndm(eth.index(), NTF_SELF) + lladdr(ipv4_group)).error, -ENOENT);
    // A bulk delete needs the device's own bulk operation.
    EXPECT_EQ(rtnl_request(fd, RTM_DELNEIGH, NLM_F_BULK, ndm(eth.index(), NTF_SELF)).error, -EOPNOTSUPP);
    EXPECT_TRUE(drain(listener).empty());
    close_now(listener);
    close_now(fd);
}

// Master operations that record the call and return the log's result.
int rec_fdb_add(ndmsg *m, nlattr *[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags, bool *notified,
                netlink_extack *)
{
    // One function serves two uses. Installed on a bridge and called for a port, it logs to the
    // port's master while the line names the port. Installed on a device without a master, it logs
    // to that device.
    net_device *self = netif_is_bridge_master(dev) ? dev : netdev_master_upper_dev_get(dev);
    op_log &l = log_of(self ? self : dev);
    // Only the exclusive bit of the request flags is written down: 512 (0x200) when it is set and
    // 0 otherwise. The create flag that the additions also carry would only add noise.
    l.calls.push_back("add " + std::string(dev->name) + " " + mac_text(addr) + " vid " + std::to_string(vid) +
                      " ndm_flags " + std::to_string(m->ndm_flags) + " nlflags " + std::to_string(flags & NLM_F_EXCL));
    *notified = l.notified;
    return l.result;
}
int rec_fdb_del(ndmsg *m, nlattr *[], net_device *dev, const unsigned char *addr, u16, bool *notified,
                netlink_extack *)
{
    // The same choice of log as for an addition: the master's, unless the device is itself a
    // bridge or has no master.
    net_device *master = netdev_master_upper_dev_get(dev);
    op_log &l = log_of(master && !netif_is_bridge_master(dev) ? master : dev);
    l.calls.push_back("del " + std::string(dev->name) + " " + mac_text(addr) + " ndm_flags " +
                      std::to_string(m->ndm_flags));
    *notified = l.notified;
    return l.result;
}
// A bulk delete has neither an address nor a way to report that it notified, so the device name is
// all there is to record.
int rec_fdb_del_bulk(nlmsghdr *, net_device *dev, netlink_extack *)
{
    net_device *master = netdev_master_upper_dev_get(dev);
    op_log &l = log_of(master ? master : dev);
    l.calls.push_back("del_bulk " + std::string(dev->name));
    return l.result;
}

// No flags or the master flag selects the bridge's operation, the self flag the port's own lists.
// With both, the bridge goes first and its failure stops the request.
TEST_F(bridge_env, fdb_master_and_self_parts_follow_the_flags)
{
    net_device_ops br_ops = {};
    br_ops.ndo_fdb_add = rec_fdb_add;
    br_ops.ndo_fdb_del_bulk = rec_fdb_del_bulk;
    // Being a port takes two things: the private flag, and the link made below that leads to the
    // bridge's operations. The port has no operations of its own, so its self part falls to the
    // default database.
    tdev br("fdbbr0", true, IFF_EBRIDGE, br_ops), port("fdbp0", true, IFF_BRIDGE_PORT);
    ASSERT_TRUE(br.dev && port.dev);
    port_link pl(port.dev, br.dev);
    int fd = route_socket();
    int listener = route_socket(1u << (RTNLGRP_NEIGH - 1));

    // No flags: the bridge alone; the request's exclusive flag is handed on.
    ASSERT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, ndm(port.index(), 0) + lladdr(uc_addr)).error, 0);
    EXPECT_EQ(br.log.calls, (std::vector<std::string>{"add fdbp0 02:11:22:33:44:55 vid 0 ndm_flags 0 nlflags 512"}));
    EXPECT_FALSE(on_list(port.dev->uc, uc_addr));
    EXPECT_TRUE(drain(listener).empty()) << "the bridge announces its own entries";

    // Master and self: the bridge, then the port's own lists with the core's event.
    br.log.calls.clear();
    ASSERT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE,
                      ndm(port.index(), NTF_MASTER | NTF_SELF) + lladdr(uc_addr) + attr_u16(NDA_VLAN, 0x0101))
                  .error,
              -EINVAL)
        << "the default database takes no VLAN";
    // The bridge had already accepted the entry when the self part refused the VLAN. A request
    // that fails can thus have done its master part, and nothing takes it back.
    ASSERT_EQ(br.log.calls.size(), 1u);
    // The VLAN 0x0101 is 257 in decimal. The header flags 6 are master (4) plus self (2), handed
    // to the bridge unchanged.
    EXPECT_EQ(br.log.calls[0], "add fdbp0 02:11:22:33:44:55 vid 257 ndm_flags 6 nlflags 0");
    br.log.calls.clear();
    ASSERT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(port.index(), NTF_MASTER | NTF_SELF) + lladdr(uc_addr)).error,
              0);
    EXPECT_EQ(br.log.calls.size(), 1u);
    EXPECT_TRUE(on_list(port.dev->uc, uc_addr));
    // Two places took the entry but there is one event, the one for the self part. The failed VLAN
    // request before it added none to the queue.
    EXPECT_EQ(drain(listener).size(), 1u);

    // The bridge's failure ends the request before the self part.
    br.log.result = -ENOSPC;
    // Uses an address not yet on the port, so a self part that ran by mistake would show up on the
    // multicast list.
    EXPECT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(port.index(), NTF_MASTER | NTF_SELF) + lladdr(ipv4_group))
                  .error,
              -ENOSPC);
    EXPECT_FALSE(on_list(port.dev->mc, ipv4_group));
    br.log.result = 0;

    // The bridge has no delete operation: refused at once; its bulk delete is called.
    EXPECT_EQ(rtnl_request(fd, RTM_DELNEIGH, 0, ndm(port.index(), 0) + lladdr(uc_addr)).error, -EOPNOTSUPP);
    br.log.calls.clear();
    // The bulk flag selects another operation, so this succeeds on the very bridge that has just
    // refused the plain delete. No address is needed.
    EXPECT_EQ(rtnl_request(fd, RTM_DELNEIGH, NLM_F_BULK, ndm(port.index(), 0)).error, 0);
    EXPECT_EQ(br.log.calls, (std::vector<std::string>{"del_bulk fdbp0"}));
    EXPECT_TRUE(drain(listener).empty()) << "bulk deletions are not announced by the core";
    close_now(listener);
    close_now(fd);
}

// The device brings its own operations and says through their notified argument whether it has
// sent the event. The core sends one only if the device hasn't, so listeners see a change once.
TEST_F(bridge_env, fdb_self_operation_that_notified_gets_no_second_event)
{
    net_device_ops ops = {};
    ops.ndo_fdb_add = rec_fdb_add;
    ops.ndo_fdb_del = rec_fdb_del;
    tdev eth("fdbown0", true, 0, ops);
    ASSERT_TRUE(eth.dev);
    int fd = route_socket();
    int listener = route_socket(1u << (RTNLGRP_NEIGH - 1));
    for (bool notified : {true, false}) {
        eth.log.notified = notified;
        eth.log.calls.clear();
        ASSERT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(eth.index(), NTF_SELF) + lladdr(uc_addr)).error, 0);
        // State 0 is fine here, because the demand for a permanent entry belongs to the default
        // delete, which this device replaces.
        ASSERT_EQ(rtnl_request(fd, RTM_DELNEIGH, 0, ndm(eth.index(), NTF_SELF, 0) + lladdr(uc_addr)).error, 0);
        EXPECT_EQ(eth.log.calls, (std::vector<std::string>{"add fdbown0 02:11:22:33:44:55 vid 0 ndm_flags 2 nlflags 0",
                                                           "del fdbown0 02:11:22:33:44:55 ndm_flags 2"}));
        std::vector<std::string> ev = drain(listener);
        // The recorders send nothing themselves. After they claim to have notified the queue stays
        // empty; otherwise the core sends one event for the add and one for the delete.
        ASSERT_EQ(ev.size(), notified ? 0u : 2u);
        if (!notified) {
            EXPECT_EQ(header_of(ev[0]).nlmsg_type, RTM_NEWNEIGH);
            EXPECT_EQ(header_of(ev[1]).nlmsg_type, RTM_DELNEIGH);
            EXPECT_EQ(parse_msg<ndmsg>(ev[1]).fixed.ndm_state, 0) << "the request's state";
        }
    }
    close_now(listener);
    close_now(fd);
}

// The entries of a forwarding-database dump as "index address".
std::vector<std::string> fdb_entries(const dump_result &r, u32 want_seq)
{
    // The entries are returned in the order they were received. Callers compare the whole list, so
    // a wrong order, a missing entry and a duplicate are all caught.
    std::vector<std::string> out;
    for (const auto &m : r.msgs) {
        auto e = parse_msg<ndmsg>(m);
        EXPECT_EQ(e.h.nlmsg_type, RTM_NEWNEIGH);
        EXPECT_EQ(e.h.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
        EXPECT_EQ(e.h.nlmsg_seq, want_seq);
        EXPECT_EQ(e.fixed.ndm_family, 7);
        EXPECT_EQ(e.fixed.ndm_flags, NTF_SELF);
        EXPECT_EQ(e.fixed.ndm_state, NUD_PERMANENT);
        // A missing address, or one that isn't six bytes long, becomes "?" and makes the
        // comparison fail instead of reading past the payload.
        const attribute *a = find(e.attrs, NDA_LLADDR);
        out.push_back(std::to_string(e.fixed.ndm_ifindex) + " " +
                      (a && a->payload.size() == 6 ? mac_text(reinterpret_cast<const u8 *>(a->payload.data())) : "?"));
    }
    return out;
}

// Builds the expected text in the form fdb_entries returns, for instance "12 02:11:22:33:44:55"
// for a device with index 12.
std::string entry(const tdev &d, const u8 *a) { return std::to_string(d.index()) + " " + mac_text(a); }

int rec_fdb_dump(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *filter_dev, int *idx)
{
    // Writes down the device and the filter device it was called with but adds nothing to the
    // packet. The entries in the tests' dumps therefore come from the devices' own address lists.
    log_of(dev).calls.push_back("dump " + std::string(dev->name) + " for " + (filter_dev ? filter_dev->name : "-"));
    return 0;
}

TEST_F(bridge_env, fdb_dump_legacy_and_filtered_forms)
{
    net_device_ops br_ops = {};
    br_ops.ndo_fdb_dump = rec_fdb_dump;
    tdev a("fdbda0", true), b("fdbda1", true), plain("fdbda2", false);
    tdev br("fdbdbr", true, IFF_EBRIDGE, br_ops), port("fdbdp0", true, IFF_BRIDGE_PORT);
    ASSERT_TRUE(a.dev && b.dev && plain.dev && br.dev && port.dev);
    port_link pl(port.dev, br.dev);
    int fd = route_socket();
    const std::vector<std::pair<tdev *, const u8 *>> adds = {
        {&a, uc_addr}, {&a, ipv4_group}, {&b, reserved_group}, {&port, uc_addr}};
    // The self flag puts the entries on the devices' own lists. Without it the port's addition
    // would go to the bridge, which has no add operation here.
    for (auto [d, addr] : adds)
        ASSERT_EQ(rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(d->index(), NTF_SELF) + lladdr(addr)).error, 0);
    // Unicast entries first, then multicast ones, device by device.
    const std::vector<std::string> all = {entry(a, uc_addr), entry(a, ipv4_group), entry(b, reserved_group),
                                          entry(port, uc_addr)};

    // Exactly 12 bytes, and 12 plus a 4-byte attribute: no filter at all.
    for (const std::string &body : {ndm(port.index(), 0), ndm(port.index(), 0) + attr_u32(NDA_MASTER, 12345)}) {
        br.log.calls.clear();
        dump_result r = dump(fd, RTM_GETNEIGH, body, 0, 40);
        EXPECT_EQ(r.end.error, 0);
        std::vector<std::string> got = fdb_entries(r, 40);
        // The body names the port, and the second form also a master that doesn't exist, yet the
        // full list comes back. With its attribute the second form is 12 + 8 = 20 bytes long,
        // still short of a link header with one attribute, which takes 16 + 8 = 24.
        EXPECT_EQ(got, all);
        // The bridge's operation is called twice: for the bridge itself, without a filter device,
        // and for its port.
        EXPECT_EQ(br.log.calls, (std::vector<std::string>{"dump fdbdbr for -", "dump fdbdbr for fdbdp0"}));
    }
    // The link-message form: attribute 10 names the bridge, the index the port.
    br.log.calls.clear();
    dump_result r = dump(fd, RTM_GETNEIGH, ifinfo_body(0, 7) + attr_u32(IFLA_MASTER, u32(br.index())));
    EXPECT_EQ(r.end.error, 0);
    // Naming the bridge as master limits the entries to its ports, so those of the two unrelated
    // devices disappear. The 9 is the sequence number these dumps carry when the test gives none.
    EXPECT_EQ(fdb_entries(r, 9), (std::vector<std::string>{entry(port, uc_addr)}));
    EXPECT_EQ(br.log.calls, (std::vector<std::string>{"dump fdbdbr for -", "dump fdbdbr for fdbdp0"}));
    // An index in the link header limits the dump to that one device.
    r = dump(fd, RTM_GETNEIGH, ifinfo_body(b.index(), 7));
    EXPECT_EQ(fdb_entries(r, 9), (std::vector<std::string>{entry(b, reserved_group)}));
    // A master filter naming no device.
    EXPECT_EQ(dump(fd, RTM_GETNEIGH, ifinfo_body(0, 7) + attr_u32(IFLA_MASTER, 99999)).end.error, -ENODEV);

    // Strict requests: the header's checks, the port and master attributes.
    int sfd = route_socket();
    // The option belongs to the socket. A socket of its own keeps the loose parsing on fd as it
    // is.
    ASSERT_EQ(setopt(sfd, NETLINK_GET_STRICT_CHK, 1), 0);
    r = dump(sfd, RTM_GETNEIGH, ndm(0, 0, 0) + attr_u32(NDA_IFINDEX, u32(a.index())));
    EXPECT_EQ(fdb_entries(r, 9), (std::vector<std::string>{entry(a, uc_addr), entry(a, ipv4_group)}));
    // A strict header may carry nothing besides the family and the index. The rows set pad, state,
    // flags and type one at a time, then use 2-byte attributes where 4 bytes are needed, and last
    // an attribute that a dump doesn't know.
    struct {
        std::string body;
        const char *msg;
    } strict_cases[] = {
        {ndm(0, 0, 0).substr(0, 8), "Invalid header for fdb dump request"},
        {ndm(0, 0, 0, 7, 0, 1), "Invalid values in header for fdb dump request"},
        {ndm(0, 0, NUD_PERMANENT), "Invalid values in header for fdb dump request"},
        {ndm(0, NTF_SELF, 0), "Invalid values in header for fdb dump request"},
        {ndm(0, 0, 0, 7, 1), "Invalid values in header for fdb dump request"},
        {ndm(0, 0, 0) + attr_u16(NDA_IFINDEX, 1), "Invalid IFINDEX attribute in fdb dump request"},
        {ndm(0, 0, 0) + attr_u16(NDA_MASTER, 1), "Invalid MASTER attribute in fdb dump request"},
        {ndm(0, 0, 0) + attr_u16(NDA_VLAN, 1), "Unsupported attribute in fdb dump request"},
    };
    for (const auto &c : strict_cases) {
        dump_result e = dump(sfd, RTM_GETNEIGH, c.body);
        EXPECT_EQ(e.end.error, -EINVAL) << c.msg;
        EXPECT_EQ(e.end.msg, c.msg);
        // The checks run before the walk, so a refused dump must not have delivered any entry.
        EXPECT_TRUE(e.msgs.empty());
    }
    close_now(sfd);
    close_now(fd);
}

TEST_F(bridge_env, fdb_dump_resumes_inside_a_device)
{
    tdev a("fdbres0", true), b("fdbres1", true);
    ASSERT_TRUE(a.dev && b.dev);
    int fd = route_socket();
    // About 40 bytes an entry: 300 entries need several 4 KiB packets.
    std::vector<std::string> want;
    rtnl_lock();
    for (int i = 0; i < 300; i++) {
        // The counter is spread over the last two bytes, which keeps the 300 addresses distinct: i
        // = 299 ends in 01:2b.
        u8 addr[6] = {0x02, 0xaa, 0, 0, u8(i >> 8), u8(i)};
        ASSERT_EQ(dev_uc_add_excl(a.dev, addr), 0);
        want.push_back(entry(a, addr));
    }
    // The second device's single entry shows that the walk moves on properly after a device that
    // had to be resumed several times.
    ASSERT_EQ(dev_mc_add_excl(b.dev, ipv4_group), 0);
    rtnl_unlock();
    want.push_back(entry(b, ipv4_group));

    // The dump is sent and read by hand, because the size of the receive buffer matters to this
    // test.
    EXPECT_GT(nl_send(fd, message(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 41, ndm(0, 0))), 0);
    dump_result r;
    bool done = false;
    // The bound of 100 packets ends the loop if a dump keeps resuming at the same place and never
    // finishes.
    while (!done && r.datagrams < 100) {
        int err = 0;
        std::string d = nl_recv(fd, 4096, &err);
        ASSERT_FALSE(d.empty()) << err;
        r.datagrams++;
        for (auto &m : split(d)) {
            if (header_of(m).nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            r.msgs.push_back(m);
        }
    }
    EXPECT_TRUE(done);
    // An entry takes 16 + 12 bytes of headers and 4 + 6 bytes of address, padded to 40. Then 300
    // entries make 12000 bytes, more than two packets of 4096 can hold.
    EXPECT_GE(r.datagrams, 3);
    // Comparing the full ordered list shows that no entry was lost or sent twice where one packet
    // ended and the next began.
    EXPECT_EQ(fdb_entries(r, 41), want);
    close_now(fd);
}

// A get answer as a driver writes it: one entry message about dev.
int rec_fdb_get(skbuff *skb, nlattr *[], net_device *dev, const unsigned char *addr, u16 vid, u32 portid, u32 seq,
                netlink_extack *)
{
    op_log &l = log_of(dev);
    l.calls.push_back("get " + std::string(dev->name) + " " + mac_text(addr) + " vid " + std::to_string(vid));
    // Fails before anything is written, so an error leaves no half-made answer in the buffer.
    if (l.result)
        return l.result;
    // The requester's port and sequence number go into the answer, which is how the requester
    // matches it to its question. A null result means the buffer has no room for the message.
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, RTM_NEWNEIGH, sizeof(ndmsg), 0);
    if (!nlh)
        return -EMSGSIZE;
    auto *m = static_cast<ndmsg *>(nlmsg_data(nlh));
    *m = {};
    m->ndm_family = 7;
    m->ndm_ifindex = dev->ifindex;
    nla_put(skb, NDA_LLADDR, 6, addr);
    // Sets the final message length, which must include the address attribute and so comes after
    // it.
    nlmsg_end(skb, nlh);
    return 0;
}

TEST_F(bridge_env, fdb_get_checks_the_request_and_chooses_the_operations)
{
    net_device_ops ops = {};
    ops.ndo_fdb_get = rec_fdb_get;
    // The devices cover the ways to find an operation: a bridge, its port, and a device answering
    // for itself. Of the other two, lone_port has the port flag but no master, and bare has no get
    // operation.
    tdev br("fdbgbr", true, IFF_EBRIDGE, ops), port("fdbgp0", true, IFF_BRIDGE_PORT, ops), own("fdbgo0", true, 0, ops);
    tdev lone_port("fdbgl0", true, IFF_BRIDGE_PORT), bare("fdbgb0", true);
    ASSERT_TRUE(br.dev && port.dev && own.dev && lone_port.dev && bare.dev);
    port_link pl(port.dev, br.dev);
    int fd = route_socket();
    const std::string a = lladdr(uc_addr);
    // A get allows no pad, state or type and no flags beyond master and self, hence the row with
    // 0x08. The later rows have a sound header and fail in finding the device or its operation.
    // Naming both a device and a master is an error, as is naming neither.
    struct refusal {
        const char *name;
        std::string body;
        int error;
        const char *msg;
    } cases[] = {
        {"short", ndm(own.index(), NTF_SELF, 0).substr(0, 8), -EINVAL, "Invalid header for fdb get request"},
        {"pad", ndm(own.index(), NTF_SELF, 0, 7, 0, 1) + a, -EINVAL, "Invalid values in header for fdb get request"},
        {"state", ndm(own.index(), NTF_SELF, NUD_PERMANENT) + a, -EINVAL,
         "Invalid values in header for fdb get request"},
        {"type", ndm(own.index(), NTF_SELF, 0, 7, 1) + a, -EINVAL, "Invalid values in header for fdb get request"},
        {"flags", ndm(own.index(), NTF_SELF | 0x08, 0) + a, -EINVAL, "Invalid flags in header for fdb get request"},
        {"address of 5", ndm(own.index(), NTF_SELF, 0) + lladdr(uc_addr, 5), -EINVAL,
         "Invalid address in fdb get request"},
        {"other attribute", ndm(own.index(), NTF_SELF, 0) + a + attr_u32(NDA_IFINDEX, 1), -EINVAL,
         "Unsupported attribute in fdb get request"},
        {"VLAN 0", ndm(own.index(), NTF_SELF, 0) + a + attr_u16(NDA_VLAN, 0), -EINVAL, "invalid vlan id"},
        {"no address", ndm(own.index(), NTF_SELF, 0), -EINVAL, "Missing lookup address for fdb get request"},
        {"unknown device", ndm(99999, NTF_SELF, 0) + a, -ENODEV, "Unknown device ifindex"},
        {"device and master", ndm(own.index(), NTF_SELF, 0) + a + attr_u32(NDA_MASTER, u32(br.index())), -EINVAL,
         "Master and device are mutually exclusive"},
        {"no bridge port", ndm(own.index(), 0, 0) + a, -EINVAL, "Device is not a bridge port"},
        {"port without master", ndm(lone_port.index(), NTF_MASTER, 0) + a, -EINVAL, "Master of device not found"},
        {"no device", ndm(0, 0, 0) + a, -ENODEV, "No device specified"},
        {"unknown master", ndm(0, 0, 0) + a + attr_u32(NDA_MASTER, 99999), -EINVAL, "Invalid master ifindex"},
        {"no get operation", ndm(bare.index(), NTF_SELF, 0) + a, -EOPNOTSUPP,
         "Fdb get operation not supported by device"},
    };
    for (const auto &c : cases) {
        ack r = rtnl_request(fd, RTM_GETNEIGH, 0, c.body);
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.msg, c.msg) << c.name;
    }
    // A refused request must not have reached a driver, whichever device it named.
    EXPECT_TRUE(br.log.calls.empty() && port.log.calls.empty() && own.log.calls.empty());

    // Self, the port's bridge, and the bridge named by its index: each answer is the
    // operation's message to the requester.
    struct pick {
        // The first row adds a VLAN and a VNI, both of which a get accepts. For the port, flags 0
        // select its bridge although the port has a get operation too. The operation then gets the
        // bridge as its device, not the port, as the name fdbgbr in the call shows.
        std::string body;
        tdev *called;
        const char *call;
    } picks[] = {
        {ndm(own.index(), NTF_SELF, 0) + a + attr_u16(NDA_VLAN, 7) + attr_u32(NDA_VNI, 3), &own,
         "get fdbgo0 02:11:22:33:44:55 vid 7"},
        {ndm(port.index(), 0, 0) + a, &br, "get fdbgbr 02:11:22:33:44:55 vid 0"},
        {ndm(0, 0, 0) + a + attr_u32(NDA_MASTER, u32(br.index())), &br, "get fdbgbr 02:11:22:33:44:55 vid 0"},
    };
    for (const auto &p : picks) {
        p.called->log.calls.clear();
        // Sent without asking for an acknowledgement, so the answer is the one message to expect.
        ASSERT_GT(nl_send(fd, message(RTM_GETNEIGH, NLM_F_REQUEST, 77, p.body)), 0);
        std::vector<std::string> got = drain(fd);
        ASSERT_EQ(got.size(), 1u) << p.call;
        auto m = parse_msg<ndmsg>(got[0]);
        EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNEIGH);
        EXPECT_EQ(m.h.nlmsg_seq, 77u);
        EXPECT_EQ(m.h.nlmsg_pid, nl_port(fd));
        EXPECT_EQ(m.fixed.ndm_ifindex, p.called->index());
        EXPECT_EQ(p.called->log.calls, (std::vector<std::string>{p.call}));
    }
    // The driver's own error has to reach the requester unchanged.
    own.log.result = -ENOENT;
    EXPECT_EQ(rtnl_request(fd, RTM_GETNEIGH, 0, ndm(own.index(), NTF_SELF, 0) + a).error, -ENOENT);
    close_now(fd);
}

// ---- bridge port settings ----------------------------------------------------------------------

// A bridge's operations log to the bridge, a port's own to the port: which one is told by the
// device they are called for, so the bridge operations below are installed on bridges only.
int br_setlink(net_device *dev, nlmsghdr *, u16 flags, netlink_extack *)
{
    // Logs to the device's master, so it may only run for a device that has one. The line names
    // the port the operation was called for.
    op_log &l = log_of(netdev_master_upper_dev_get(dev));
    l.calls.push_back("bridge setlink " + std::string(dev->name) + " flags " + std::to_string(flags));
    return l.result;
}
int br_dellink(net_device *dev, nlmsghdr *, u16 flags)
{
    op_log &l = log_of(netdev_master_upper_dev_get(dev));
    l.calls.push_back("bridge dellink " + std::string(dev->name) + " flags " + std::to_string(flags));
    return l.result;
}
// Logs to the device itself. With separate logs for bridge and port, a test can tell which side
// was called even when both were called for the same port.
int self_setlink(net_device *dev, nlmsghdr *, u16 flags, netlink_extack *)
{
    op_log &l = log_of(dev);
    l.calls.push_back("self setlink " + std::string(dev->name) + " flags " + std::to_string(flags));
    return l.result;
}
int self_dellink(net_device *dev, nlmsghdr *, u16 flags)
{
    op_log &l = log_of(dev);
    l.calls.push_back("self dellink " + std::string(dev->name) + " flags " + std::to_string(flags));
    return l.result;
}
// Passed to the default writer as its VLAN callback, to make it fail after part of the message has
// been written.
int vlan_fill_fails(skbuff *, net_device *, u32) { return -ENOSPC; }
int self_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags)
{
    op_log &l = log_of(dev);
    l.calls.push_back("self getlink " + std::string(dev->name) + " seq " + std::to_string(seq));
    // Hands the default writer mode 1, learning and flood as set flags, and a mask of all ones, so
    // every port flag it knows is written.
    return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 1, BR_LEARNING | BR_FLOOD, ~0u, nlflags, filter_mask, nullptr);
}
int br_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags)
{
    // Called for the bridge itself and for its ports, and logs to the bridge in both cases.
    bool self = netif_is_bridge_master(dev);
    op_log &l = log_of(self ? dev : netdev_master_upper_dev_get(dev));
    l.calls.push_back("bridge getlink " + std::string(dev->name));
    if (l.result)
        return l.result;
    // The bridge writes about its ports only.
    if (self)
        return 0;
    // With an undefined mode and an empty mask the message carries neither a mode nor port flags.
    // Counting the flags is how the dump test tells it from the port's own message.
    return ndo_dflt_bridge_getlink(skb, pid, seq, dev, BRIDGE_MODE_UNDEF, 0, 0, nlflags, filter_mask, nullptr);
}

// The attribute type goes in without the nested flag, and the handlers have to accept it like
// that.
std::string afspec(const std::string &inner) { return attr(IFLA_AF_SPEC, inner); }

// Calls a handler directly on a request built in a kernel buffer, so the test can read what
// the handler left in the request.
struct direct_request {
    skbuff *skb;
    nlmsghdr *nlh;
    direct_request(u16 type, const std::string &payload)
    {
        skb = nlmsg_new(payload.size(), GFP_KERNEL);
        nlh = nlmsg_put(skb, 0, 1, type, int(payload.size()), NLM_F_REQUEST);
        std::memcpy(nlmsg_data(nlh), payload.data(), payload.size());
        // This buffer came in through no socket, so its control block is given the kernel's
        // routing socket of init_net as the sender.
        NETLINK_CB(skb)->sk = init_net.rtnl;
    }
    ~direct_request() { kfree_skb(skb); }
    // Holds the rtnl lock around the handler. The same request may be passed in again, and the
    // handler then starts from what the previous call left in it.
    int call(rtnl_doit_func f)
    {
        netlink_extack extack = {};
        rtnl_lock();
        int err = f(skb, nlh, &extack);
        rtnl_unlock();
        return err;
    }
    u16 flag_word() const
    {
        // The flag word is the first attribute inside the family attribute.
        u16 w;
        // The offset into the payload is 16 bytes of link header, 4 bytes of family attribute
        // header and 4 bytes of flag attribute header, 24 in all. It is right only for requests
        // that put the flag word first.
        std::memcpy(&w, reinterpret_cast<const u8 *>(nlmsg_data(nlh)) + sizeof(ifinfomsg) + 8, 2);
        return w;
    }
};

// The handler clears a bit of the flag word once that part has succeeded. What is left in the
// request afterwards therefore shows which parts are still undone, and the table checks this
// beside the calls and events.
TEST_F(bridge_env, bridge_setlink_and_dellink_follow_the_flag_word)
{
    net_device_ops br_ops = {}, port_ops = {};
    br_ops.ndo_bridge_setlink = br_setlink;
    br_ops.ndo_bridge_dellink = br_dellink;
    port_ops.ndo_bridge_setlink = self_setlink;
    port_ops.ndo_bridge_dellink = self_dellink;
    port_ops.ndo_bridge_getlink = self_getlink;
    tdev br("brsbr", true, IFF_EBRIDGE, br_ops), port("brsp0", true, IFF_BRIDGE_PORT, port_ops);
    tdev lone("brsl0", true, 0, port_ops);
    ASSERT_TRUE(br.dev && port.dev && lone.dev);
    port_link pl(port.dev, br.dev);

    // Master is bit 1 and self is bit 2. With both set the bridge sees 3, its bit is cleared, and
    // the port's operation sees 2. A missing word counts as 0, which selects the master part. The
    // value 4 selects neither part and stays in the word. Only a completed self part sends a
    // bridge link message.
    struct row {
        const char *name;
        tdev *dev;
        std::string family_attrs; // the attribute-26 content, or none
        int error;
        std::vector<std::string> bridge_calls, self_calls;
        int left; // the flag word afterwards (-1: no word)
        int events; // group-1 bridge link messages
    } rows[] = {
        {"self only", &port, attr_u16(IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF), 0, {}, {"self setlink brsp0 flags 2"}, 0,
         1},
        {"master only", &port, attr_u16(IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_MASTER), 0, {"bridge setlink brsp0 flags 1"}, {},
         0, 0},
        {"master and self", &port, attr_u16(IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF), 0,
         {"bridge setlink brsp0 flags 3"}, {"self setlink brsp0 flags 2"}, 0, 1},
        {"no word", &port, "", 0, {"bridge setlink brsp0 flags 0"}, {}, -1, 0},
        {"no master", &lone, attr_u16(IFLA_BRIDGE_FLAGS, 0), -EOPNOTSUPP, {}, {}, 0, 0},
        {"other bits only", &port, attr_u16(IFLA_BRIDGE_FLAGS, 4), -EOPNOTSUPP, {}, {}, 4, 0},
        {"short word", &port, attr_u8(IFLA_BRIDGE_FLAGS, 2), -EINVAL, {}, {}, -1, 0},
        {"short mode", &port, attr_u16(IFLA_BRIDGE_FLAGS, 2) + attr_u8(IFLA_BRIDGE_MODE, 1), -EINVAL, {}, {}, -1, 0},
    };
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    for (const auto &r : rows) {
        br.log.calls.clear();
        port.log.calls.clear();
        lone.log.calls.clear();
        // Empties the queue of what earlier steps sent, so the events counted below belong to this
        // row.
        drain(listener);
        std::string body = ifinfo_body(r.dev->index()) + (r.family_attrs.empty() ? "" : afspec(r.family_attrs));
        direct_request req(RTM_SETLINK, body);
        EXPECT_EQ(req.call(rtnl_bridge_setlink), r.error) << r.name;
        EXPECT_EQ(br.log.calls, r.bridge_calls) << r.name;
        std::vector<std::string> self = r.dev->log.calls;
        // Sending the event makes the core ask the device for its link message, and that getlink
        // call lands in the same log. It is dropped here because the table lists only the setlink
        // calls.
        self.erase(std::remove_if(self.begin(), self.end(), [](const std::string &c) { return c.find("getlink") != std::string::npos; }),
                   self.end());
        EXPECT_EQ(self, r.self_calls) << r.name;
        // Rows marked -1 have no whole flag word to read, or fail in a way that makes it
        // uninteresting.
        if (r.left >= 0)
            EXPECT_EQ(req.flag_word(), r.left) << r.name;
        std::vector<std::string> ev = drain(listener);
        int bridge_events = 0;
        // The same group also carries ordinary link messages of other families, so only those of
        // family 7 are counted.
        for (auto &m : ev)
            if (parse_msg<ifinfomsg>(m).fixed.ifi_family == 7)
                bridge_events++;
        EXPECT_EQ(bridge_events, r.events) << r.name;
    }

    // Dellink: the same split; a failing bridge operation ends it before the self part.
    br.log.result = -EBUSY;
    direct_request del(RTM_DELLINK, ifinfo_body(port.index()) +
                                         afspec(attr_u16(IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF)));
    br.log.calls.clear();
    port.log.calls.clear();
    EXPECT_EQ(del.call(rtnl_bridge_dellink), -EBUSY);
    EXPECT_EQ(br.log.calls, (std::vector<std::string>{"bridge dellink brsp0 flags 3"}));
    EXPECT_TRUE(port.log.calls.empty());
    // Since the bridge refused, neither bit was cleared and the word still asks for both parts.
    EXPECT_EQ(del.flag_word(), 3);
    br.log.result = 0;
    br.log.calls.clear();
    // Sends the same buffer again, which works because the failed call left the word at 3. This
    // time both parts run and the word ends at 0.
    EXPECT_EQ(del.call(rtnl_bridge_dellink), 0);
    EXPECT_EQ(port.log.calls[0], "self dellink brsp0 flags 2");
    EXPECT_EQ(del.flag_word(), 0);

    // Over the socket: the header checks.
    int fd = route_socket();
    ack a = rtnl_request(fd, RTM_SETLINK, 0, ifinfo_body(99999));
    EXPECT_EQ(a.error, -ENODEV);
    EXPECT_EQ(a.msg, "unknown ifindex");
    EXPECT_EQ(rtnl_request(fd, RTM_SETLINK, 0, ifinfo_body(port.index()).substr(0, 8)).error, -EINVAL);
    // Called directly, because over a socket the family decides which handler gets a request, and
    // family 0 wouldn't lead to this one.
    direct_request other_family(RTM_SETLINK, ifinfo_body(port.index(), 0));
    EXPECT_EQ(other_family.call(rtnl_bridge_setlink), -EPFNOSUPPORT);
    close_now(fd);
    close_now(listener);
}

// Checks the message of the default writer first as the port's getlink operation produces it for a
// notification, then by calling the writer directly with a narrow mask and with a failing
// callback.
TEST_F(bridge_env, default_bridge_link_message_and_its_notification)
{
    net_device_ops ops = {};
    ops.ndo_bridge_setlink = self_setlink;
    ops.ndo_bridge_getlink = self_getlink;
    tdev br("brnbr", true, IFF_EBRIDGE), port("brnp0", true, IFF_BRIDGE_PORT, ops);
    ASSERT_TRUE(br.dev && port.dev);
    port_link pl(port.dev, br.dev);
    int listener = route_socket(1u << (RTNLGRP_LINK - 1));
    drain(listener);
    // The notification is sent under the rtnl lock. It asks the port's own getlink operation for
    // the message, so the mode and flags expected below are those self_getlink passes.
    rtnl_lock();
    EXPECT_EQ(rtnl_bridge_notify(port.dev), 0);
    rtnl_unlock();
    std::vector<std::string> ev = drain(listener);
    ASSERT_EQ(ev.size(), 1u);
    auto m = parse_msg<ifinfomsg>(ev[0]);
    EXPECT_EQ(m.h.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(m.h.nlmsg_seq, 0u);
    EXPECT_EQ(m.fixed.ifi_family, 7);
    EXPECT_EQ(m.fixed.ifi_type, ARPHRD_ETHER_TYPE);
    EXPECT_EQ(m.fixed.ifi_index, port.index());
    EXPECT_EQ(m.fixed.ifi_flags, netif_get_flags(port.dev));
    EXPECT_EQ(m.fixed.ifi_change, 0u);
    // Name, MTU, operational state (down: 2), master, address; no link index (it is the
    // device's own); the family attribute; the port flags of every bit in the order of the
    // attribute table.
    EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{IFLA_IFNAME, IFLA_MTU, IFLA_OPERSTATE, IFLA_MASTER, IFLA_ADDRESS,
                                                IFLA_AF_SPEC, IFLA_PROTINFO}));
    // Going through c_str drops the terminating zero that is part of the attribute's payload.
    EXPECT_EQ(std::string(find(m.attrs, IFLA_IFNAME)->payload.c_str()), "brnp0");
    EXPECT_EQ(find(m.attrs, IFLA_MTU)->u32v(), 1500u);
    EXPECT_EQ(find(m.attrs, IFLA_OPERSTATE)->u8v(), 2);
    EXPECT_EQ(find(m.attrs, IFLA_MASTER)->u32v(), u32(br.index()));
    EXPECT_EQ(find(m.attrs, IFLA_ADDRESS)->payload, bytes_of(port.dev->dev_addr, 6));
    EXPECT_EQ(find(m.attrs, IFLA_AF_SPEC)->type, IFLA_AF_SPEC) << "no nested flag";
    std::vector<attribute> family_attrs = parse_attrs(find(m.attrs, IFLA_AF_SPEC)->payload);
    ASSERT_EQ(kinds(family_attrs), (std::vector<u16>{IFLA_BRIDGE_FLAGS, IFLA_BRIDGE_MODE}));
    EXPECT_EQ(family_attrs[0].u16v(), BRIDGE_FLAGS_SELF);
    EXPECT_EQ(family_attrs[1].u16v(), 1);
    std::vector<attribute> flags = parse_attrs(find(m.attrs, IFLA_PROTINFO)->payload);
    // Attributes 8 and 9 stand fifth and seventh in this order, so in the list of values below it
    // is those two places that hold 1.
    EXPECT_EQ(kinds(flags), (std::vector<u16>{4, 5, 7, 6, 8, 11, 9, 10, 27, 30}));
    std::vector<u8> values;
    for (auto &f : flags)
        values.push_back(f.u8v());
    // Learning (8) and unicast flood (9) were set.
    EXPECT_EQ(values, (std::vector<u8>{0, 0, 0, 0, 1, 0, 1, 0, 0, 0}));

    // Only the bits of the mask are written; mode 0xFFFF is left out; a failing VLAN fill
    // takes the whole message back.
    skbuff *skb = nlmsg_new(512, GFP_KERNEL);
    rtnl_lock();
    // The mask names two flags and only one of them is set. Both must appear, flood as 1 and
    // broadcast flood as 0: the mask decides what is written, the flags decide the value.
    EXPECT_EQ(ndo_dflt_bridge_getlink(skb, 0, 0, port.dev, BRIDGE_MODE_UNDEF, BR_FLOOD, BR_FLOOD | BR_BCAST_FLOOD, 0,
                                      0, nullptr),
              0);
    // Writes a second message into the buffer that already holds a good one. The failure must
    // remove this message alone.
    EXPECT_EQ(ndo_dflt_bridge_getlink(skb, 0, 0, port.dev, 0, 0, 0, 0, 0, vlan_fill_fails), -ENOSPC);
    rtnl_unlock();
    auto one = parse_msg<ifinfomsg>(bytes_of(skb->data, skb->len));
    EXPECT_EQ(one.h.nlmsg_len, skb->len) << "the failed message left nothing";
    EXPECT_EQ(kinds(parse_attrs(find(one.attrs, IFLA_AF_SPEC)->payload)), (std::vector<u16>{IFLA_BRIDGE_FLAGS}));
    std::vector<attribute> f2 = parse_attrs(find(one.attrs, IFLA_PROTINFO)->payload);
    ASSERT_EQ(kinds(f2), (std::vector<u16>{IFLA_BRPORT_UNICAST_FLOOD, IFLA_BRPORT_BCAST_FLOOD}));
    EXPECT_EQ(f2[0].u8v(), 1);
    EXPECT_EQ(f2[1].u8v(), 0);
    kfree_skb(skb);
    close_now(listener);
}

// For a port the dump first asks the bridge's operation and then the port's own, and the bridge
// itself is asked as a device too. The error cases show which failures end the dump and which are
// passed over.
TEST_F(bridge_env, bridge_link_dump_asks_the_bridge_then_the_device_and_resumes)
{
    net_device_ops br_ops = {}, port_ops = {};
    br_ops.ndo_bridge_getlink = br_getlink;
    port_ops.ndo_bridge_getlink = self_getlink;
    // The second port has no getlink operation, so only the bridge can report on it.
    tdev br("brdbr", true, IFF_EBRIDGE, br_ops), p0("brdp0", true, IFF_BRIDGE_PORT, port_ops),
        p1("brdp1", true, IFF_BRIDGE_PORT);
    ASSERT_TRUE(br.dev && p0.dev && p1.dev);
    port_link l0(p0.dev, br.dev), l1(p1.dev, br.dev);
    int fd = route_socket();
    dump_result r = dump(fd, RTM_GETLINK, ifinfo_body(0) + attr_u32(IFLA_EXT_MASK, 2), 0, 50);
    EXPECT_EQ(r.end.error, 0);
    std::vector<std::string> got;
    for (auto &m : r.msgs) {
        auto l = parse_msg<ifinfomsg>(m);
        EXPECT_EQ(l.h.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
        EXPECT_EQ(l.fixed.ifi_family, 7);
        // The number of port flags tells the writers apart: 0 in a message written by the bridge's
        // operation, 10 in one written by the port's.
        got.push_back(std::string(find(l.attrs, IFLA_IFNAME)->payload.c_str()) + " " +
                      std::to_string(kinds(parse_attrs(find(l.attrs, IFLA_PROTINFO)->payload)).size()));
    }
    // The bridge's message about each port (no flags), then the port's own (every flag).
    EXPECT_EQ(got, (std::vector<std::string>{"brdp0 0", "brdp0 10", "brdp1 0"}));
    // The bridge comes first and is asked about itself. It writes nothing then, so that call
    // leaves no message in the list above.
    EXPECT_EQ(br.log.calls,
              (std::vector<std::string>{"bridge getlink brdbr", "bridge getlink brdp0", "bridge getlink brdp1"}));
    EXPECT_EQ(p0.log.calls, (std::vector<std::string>{"self getlink brdp0 seq 50"}));

    // An error other than "not supported" ends the dump with it when nothing was written.
    br.log.result = -EIO;
    // The first call, for the bridge itself, already fails, so nothing has been written and the
    // error becomes the result of the dump.
    EXPECT_EQ(dump(fd, RTM_GETLINK, ifinfo_body(0)).end.error, -EIO);
    // This error only means that the operation has nothing to offer. The walk goes on, and the
    // first port still reports through its own operation.
    br.log.result = -EOPNOTSUPP;
    r = dump(fd, RTM_GETLINK, ifinfo_body(0));
    EXPECT_EQ(r.end.error, 0);
    EXPECT_EQ(r.msgs.size(), 1u) << "the port's own message";

    int sfd = route_socket();
    ASSERT_EQ(setopt(sfd, NETLINK_GET_STRICT_CHK, 1), 0);
    // A strict request may set neither an index nor flags in the link header. The extension mask
    // used above is a valid attribute, while an MTU has no meaning for this dump.
    struct {
        std::string body;
        const char *msg;
    } strict_cases[] = {
        {ifinfo_body(0).substr(0, 8), "Invalid header for bridge link dump"},
        {ifinfo_body(1), "Invalid values in header for bridge link dump request"},
        {ifinfo_body(0, 7, 1), "Invalid values in header for bridge link dump request"},
        {ifinfo_body(0) + attr_u32(IFLA_MTU, 1), "Unsupported attribute in bridge link dump request"},
    };
    for (const auto &c : strict_cases) {
        dump_result e = dump(sfd, RTM_GETLINK, c.body);
        EXPECT_EQ(e.end.error, -EINVAL) << c.msg;
        EXPECT_EQ(e.end.msg, c.msg);
    }
    close_now(sfd);
    close_now(fd);
}

// ---- the multicast database --------------------------------------------------------------------

std::string bpm(u32 ifindex)
{
    // The two zeros are padding. The header is 8 bytes long, so the refusal rows cut it in half
    // with substr(0, 4).
    br_port_msg m = {7, 0, 0, ifindex};
    return bytes(m);
}

br_mdb_entry mdb_entry(u32 ifindex, u16 proto, std::initializer_list<u8> group, u8 state = MDB_PERMANENT, u16 vid = 0)
{
    br_mdb_entry e = {};
    e.ifindex = ifindex;
    e.state = state;
    e.vid = vid;
    // The group fills the address union from its first byte: 4 bytes for IPv4, 6 for a layer 2
    // address, 16 for IPv6, which is also the most that fits. The rest stays zero, and an empty
    // list gives the zero address.
    std::copy(group.begin(), group.end(), e.addr.u.ip6);
    // The protocol is kept in network byte order and says how to read the address; 0 stands for a
    // layer 2 group.
    e.addr.proto = cpu_to_be16(proto).raw;
    return e;
}

int rec_mdb_add(net_device *dev, nlattr *tb[], u16 nlmsg_flags, netlink_extack *)
{
    // The mask keeps the modifier bits (replace, exclusive, create, append) and drops the general
    // ones such as request and acknowledge. Create and exclusive together give 0x400 + 0x200 =
    // 1536.
    log_of(dev).calls.push_back("add " + std::string(dev->name) + " flags " + std::to_string(nlmsg_flags & 0xf00) +
                                (tb[MDBA_SET_ENTRY_ATTRS] ? " attrs" : ""));
    return log_of(dev).result;
}
int rec_mdb_del(net_device *dev, nlattr *[], netlink_extack *)
{
    log_of(dev).calls.push_back("del " + std::string(dev->name));
    return log_of(dev).result;
}
int rec_mdb_del_bulk(net_device *dev, nlattr *[], netlink_extack *)
{
    log_of(dev).calls.push_back("del_bulk " + std::string(dev->name));
    return 0;
}
// Always fails after recording the call. The test therefore gets an error from the driver and
// needs no answer message.
int rec_mdb_get(net_device *dev, nlattr *[], u32 portid, u32 seq, netlink_extack *)
{
    log_of(dev).calls.push_back("get " + std::string(dev->name) + " seq " + std::to_string(seq));
    return -ENOENT;
}
// Three messages per device, one a call: a packet that is full stops the device where it is.
int rec_mdb_dump(net_device *dev, skbuff *skb, netlink_callback *cb)
{
    // The second long of the callback's context counts the messages written for this device and
    // survives from one packet to the next. It has to be 0 again when the next device starts; with
    // the old value 3 the loop would write nothing for that device.
    long *done = reinterpret_cast<long *>(cb->ctx) + 1;
    while (*done < 3) {
        nlmsghdr *nlh = nlmsg_put(skb, 0, cb->nlh->nlmsg_seq, RTM_NEWMDB, sizeof(br_port_msg) + 1400, NLM_F_MULTI);
        // The counter hasn't moved yet at this point, so the message that didn't fit is the first
        // one written into the next packet.
        if (!nlh)
            return -EMSGSIZE;
        br_port_msg m = {7, 0, 0, u32(dev->ifindex)};
        std::memset(nlmsg_data(nlh), 0, sizeof(br_port_msg) + 1400);
        std::memcpy(nlmsg_data(nlh), &m, sizeof(m));
        // The byte behind the header holds the message's number, so the test can see a repeated or
        // skipped message.
        reinterpret_cast<u8 *>(nlmsg_data(nlh))[sizeof(m)] = u8(*done);
        nlmsg_end(skb, nlh);
        ++*done;
    }
    return 0;
}

TEST_F(bridge_env, mdb_requests_check_their_entries_and_reach_the_driver)
{
    net_device_ops ops = {};
    ops.ndo_mdb_add = rec_mdb_add;
    ops.ndo_mdb_del = rec_mdb_del;
    ops.ndo_mdb_get = rec_mdb_get;
    tdev br("mdbbr0", true, IFF_EBRIDGE, ops), bare("mdbb0", true);
    ASSERT_TRUE(br.dev && bare.dev);
    int fd = route_socket();
    // This device serves twice: its index is the port named in the entries, and as a device
    // without multicast-database operations it gives the "no operation" refusal.
    const u32 port = u32(bare.index());
    auto set_entry = [](const br_mdb_entry &e) { return attr(MDBA_SET_ENTRY, bytes(e)); };
    struct refusal {
        const char *name;
        std::string body;
        int error;
        const char *msg;
    } add_cases[] = {
        {"short header", bpm(u32(br.index())).substr(0, 4), -EINVAL, "Invalid header length"},
        {"index 0", bpm(0) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1})), -EINVAL, "Invalid ifindex"},
        {"no device", bpm(99999) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1})), -ENODEV,
         "Device doesn't exist"},
        {"no entry", bpm(u32(br.index())), -EINVAL, "Missing MDBA_SET_ENTRY attribute"},
        {"no operation", bpm(port) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1})), -EOPNOTSUPP,
         "Device does not support MDB operations"},
        {"entry of 27 bytes", bpm(u32(br.index())) + attr(MDBA_SET_ENTRY, bytes(mdb_entry(port, 0, {})).substr(0, 27)),
         -EINVAL, "Invalid attribute length"},
        {"entry index 0", bpm(u32(br.index())) + set_entry(mdb_entry(0, ETH_P_IP, {239, 1, 1, 1})), -EINVAL,
         "Zero entry ifindex is not allowed"},
        {"224.0.0.5", bpm(u32(br.index())) + set_entry(mdb_entry(port, ETH_P_IP, {224, 0, 0, 5})), -EINVAL,
         "IPv4 entry group address is local multicast"},
        {"10.0.0.1", bpm(u32(br.index())) + set_entry(mdb_entry(port, ETH_P_IP, {10, 0, 0, 1})), -EINVAL,
         "IPv4 entry group address is not multicast or 0.0.0.0"},
        {"ff02::1", bpm(u32(br.index())) +
                        set_entry(mdb_entry(port, ETH_P_IPV6, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
         -EINVAL, "IPv6 entry group address is link-local all nodes"},
        {"layer 2 unicast", bpm(u32(br.index())) + set_entry(mdb_entry(port, 0, {0x02, 0, 0, 0, 0, 1})), -EINVAL,
         "L2 entry group is not multicast"},
        {"protocol 0x1234", bpm(u32(br.index())) + set_entry(mdb_entry(port, 0x1234, {239, 1, 1, 1})), -EINVAL,
         "Unknown entry protocol"},
        {"state 2", bpm(u32(br.index())) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1}, 2)), -EINVAL,
         "Unknown entry state"},
        {"VLAN 4095", bpm(u32(br.index())) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1}, 1, 4095)), -EINVAL,
         "Invalid entry VLAN id"},
    };
    for (const auto &c : add_cases) {
        ack a = rtnl_request(fd, RTM_NEWMDB, NLM_F_CREATE, c.body);
        EXPECT_EQ(a.error, c.error) << c.name;
        EXPECT_EQ(a.msg, c.msg) << c.name;
    }
    EXPECT_TRUE(br.log.calls.empty());
    // The missing entry is marked as missing.
    EXPECT_GT(nl_send(fd, message(RTM_NEWMDB, NLM_F_REQUEST | NLM_F_ACK, 3, bpm(u32(br.index())))), 0);
    std::string missing = drain(fd).at(0);
    // Looks for the encoded attribute in the raw reply, so type, length and value have to match
    // together.
    EXPECT_NE(missing.find(attr_u32(NLMSGERR_ATTR_MISS_TYPE, MDBA_SET_ENTRY)), std::string::npos);

    // Accepted entries reach the driver with the request's flags; 0.0.0.0 and IPv6 groups too.
    for (const br_mdb_entry &e :
         {mdb_entry(port, ETH_P_IP, {239, 1, 1, 1}), mdb_entry(port, ETH_P_IP, {0, 0, 0, 0}, MDB_TEMPORARY, 4094),
          mdb_entry(port, ETH_P_IPV6, {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
          mdb_entry(port, 0, {0x01, 0, 0x5e, 0, 0, 1})})
        EXPECT_EQ(rtnl_request(fd, RTM_NEWMDB, NLM_F_CREATE | NLM_F_EXCL, bpm(u32(br.index())) + set_entry(e)).error, 0);
    // The loop sends four entries, and each of them must have reached the driver once.
    EXPECT_EQ(br.log.calls.size(), 4u);
    EXPECT_EQ(br.log.calls[0], "add mdbbr0 flags 1536");
    br.log.calls.clear();
    // The attribute is empty, so the driver sees only that it is present. Without modifier flags
    // in the request the recorded flags are 0.
    EXPECT_EQ(rtnl_request(fd, RTM_NEWMDB, 0,
                      bpm(u32(br.index())) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1})) +
                          attr(MDBA_SET_ENTRY_ATTRS | NLA_F_NESTED, ""))
                  .error,
              0);
    EXPECT_EQ(br.log.calls, (std::vector<std::string>{"add mdbbr0 flags 0 attrs"}));

    // Deletes: the same checks; bulk deletes with their own entry checks and operation.
    br.log.calls.clear();
    EXPECT_EQ(rtnl_request(fd, RTM_DELMDB, 0, bpm(u32(br.index())) + set_entry(mdb_entry(port, ETH_P_IP, {224, 0, 0, 5})))
                  .msg,
              "IPv4 entry group address is local multicast");
    EXPECT_EQ(rtnl_request(fd, RTM_DELMDB, 0, bpm(u32(br.index())) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1})))
                  .error,
              0);
    // A single line for two requests: the local multicast group was refused before the driver was
    // called.
    EXPECT_EQ(br.log.calls, (std::vector<std::string>{"del mdbbr0"}));
    // The bridge has no bulk operation. The first entry passes the checks and so meets that
    // refusal, while the others fail with their own texts, which shows that the entry is checked
    // first. In a bulk delete the entry acts as a filter on state and VLAN; flags, protocol and
    // address must be zero, and one stray byte such as 239 is enough to be refused.
    struct {
        br_mdb_entry e;
        int error;
        const char *msg;
    } bulk_cases[] = {
        {mdb_entry(0, 0, {}, MDB_TEMPORARY), -EOPNOTSUPP, "Device does not support MDB bulk deletion"},
        {mdb_entry(0, 0, {}, 2), -EINVAL, "Unknown entry state"},
        {[] {
             br_mdb_entry e = mdb_entry(0, 0, {});
             // mdb_entry has no parameter for flags, so they are set afterwards in a small
             // function called on the spot.
             e.flags = 1;
             return e;
         }(),
         -EINVAL, "Entry flags cannot be set"},
        {mdb_entry(0, 0, {}, 1, 4095), -EINVAL, "Invalid entry VLAN id"},
        {mdb_entry(0, ETH_P_IP, {}), -EINVAL, "Entry address cannot be set"},
        {mdb_entry(0, 0, {239}), -EINVAL, "Entry address cannot be set"},
    };
    for (const auto &c : bulk_cases) {
        ack a = rtnl_request(fd, RTM_DELMDB, NLM_F_BULK, bpm(u32(br.index())) + set_entry(c.e));
        EXPECT_EQ(a.error, c.error) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    EXPECT_EQ(rtnl_request(fd, RTM_DELMDB, 0, bpm(port) + set_entry(mdb_entry(port, ETH_P_IP, {239, 1, 1, 1}))).msg,
              "Device does not support MDB operations");

    // Gets: no index, state or flags; the driver answers with the requester's sequence.
    auto get_entry = [](const br_mdb_entry &e) { return attr(MDBA_GET_ENTRY, bytes(e)); };
    // A get looks a group up, so port index, state and flags must be zero in its entry. That is
    // why state 0 is passed explicitly where mdb_entry would default to permanent.
    struct {
        br_mdb_entry e;
        const char *msg;
    } get_cases[] = {
        {mdb_entry(port, ETH_P_IP, {239, 1, 1, 1}, 0), "Entry ifindex cannot be specified"},
        {mdb_entry(0, ETH_P_IP, {239, 1, 1, 1}, 1), "Entry state cannot be specified"},
        {[] {
             br_mdb_entry e = mdb_entry(0, ETH_P_IP, {239, 1, 1, 1}, 0);
             e.flags = 2;
             return e;
         }(),
         "Entry flags cannot be specified"},
        {mdb_entry(0, ETH_P_IP, {239, 1, 1, 1}, 0, 4095), "Invalid entry VLAN id"},
        {mdb_entry(0, 0x88f7, {239, 1, 1, 1}, 0), "Unknown entry protocol"},
    };
    for (const auto &c : get_cases) {
        ack a = rtnl_request(fd, RTM_GETMDB, 0, bpm(u32(br.index())) + get_entry(c.e));
        EXPECT_EQ(a.error, -EINVAL) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    EXPECT_EQ(rtnl_request(fd, RTM_GETMDB, 0, bpm(u32(br.index()))).msg, "Missing MDBA_GET_ENTRY attribute");
    br.log.calls.clear();
    EXPECT_EQ(rtnl_request(fd, RTM_GETMDB, 0, bpm(u32(br.index())) + get_entry(mdb_entry(0, ETH_P_IP, {239, 1, 1, 1}, 0)),
                      61)
                  .error,
              -ENOENT);
    // The sequence number 61 of the request reaches the driver, which needs it to answer the right
    // question.
    EXPECT_EQ(br.log.calls, (std::vector<std::string>{"get mdbbr0 seq 61"}));
    close_now(fd);
}

TEST_F(bridge_env, mdb_dump_walks_the_devices_with_the_operation_and_resumes)
{
    net_device_ops ops = {};
    ops.ndo_mdb_dump = rec_mdb_dump;
    // The middle device has no dump operation. It must be skipped without ending the walk or
    // disturbing the device after it.
    tdev d0("mdbd0", true, 0, ops), none("mdbd1", true), d2("mdbd2", true, 0, ops);
    ASSERT_TRUE(d0.dev && none.dev && d2.dev);
    int fd = route_socket();
    // Packets of 3840 bytes hold two 1.4 KiB messages: each device takes two packets.
    dump_result r = dump(fd, RTM_GETMDB, bpm(0), 0, 70);
    EXPECT_EQ(r.end.error, 0);
    std::vector<std::string> got;
    for (auto &m : r.msgs) {
        // The header is copied out of the message bytes, because a string's buffer promises no
        // alignment for the structure.
        br_port_msg p;
        std::memcpy(&p, m.data() + sizeof(nlmsghdr), sizeof(p));
        got.push_back(std::to_string(p.ifindex) + "/" + std::to_string(u8(m[sizeof(nlmsghdr) + sizeof(p)])));
    }
    std::vector<std::string> want;
    // Expects 0, 1 and 2 from both devices in turn. A counter not kept between packets would
    // repeat numbers, and one not reset between devices would leave the second device out.
    for (const tdev *d : {&d0, &d2})
        for (int k = 0; k < 3; k++)
            want.push_back(std::to_string(d->index()) + "/" + std::to_string(k));
    EXPECT_EQ(got, want);
    // A message takes 16 + 8 + 1400 = 1424 bytes. Two of them make 2848, and a third would need
    // 4272, more than 3840.
    EXPECT_GE(r.datagrams, 2) << "the first packet holds two messages";

    int sfd = route_socket();
    ASSERT_EQ(setopt(sfd, NETLINK_GET_STRICT_CHK, 1), 0);
    // The loose dump above sent index 0. A strict one insists on that and on nothing following the
    // header, since this dump knows no filter.
    struct {
        std::string body;
        const char *msg;
    } strict_cases[] = {
        {bpm(0).substr(0, 4), "Invalid header for mdb dump request"},
        {bpm(0) + attr_u32(1, 0), "Invalid data after header in mdb dump request"},
        {bpm(u32(d0.index())), "Filtering by device index is not supported for mdb dump request"},
    };
    for (const auto &c : strict_cases) {
        dump_result e = dump(sfd, RTM_GETMDB, c.body);
        EXPECT_EQ(e.end.error, -EINVAL) << c.msg;
        EXPECT_EQ(e.end.msg, c.msg);
    }
    close_now(sfd);
    close_now(fd);
}

} // namespace
