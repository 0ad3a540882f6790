// IPv4 device state and addresses on the real device core, routing netlink and sysctl tree:
// addresses added and deleted by message (primaries, secondaries, the refusals and their
// texts, replace), deletion with and without promotion and the order of its messages, the
// validator chain's veto, lifetimes (deprecation, the clamp, expiry with back-dated stamps),
// renames relabelling aliases, MTU changes removing and recreating the state, source-address
// selection, the address ioctls, the configuration values with "all" and "default", the
// forwarding switch, netconf get and dump, the IPv4 link attributes, a device named "all",
// the gratuitous announcement and the interface list.
#include "net/unix_env.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"
#include "net/nl_env.h"
#include "net/rtnl_msgs.h"
#include "net/sock_env.h"

#include <tests/shared/user_memory.h>
#include <vorel/bitops.h>
#include <algorithm>
#include <vorel/arp.h>
#include <vorel/igmp.h>
#include <vorel/inetdevice.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/notifier.h>
#include <vorel/rtnetlink.h>
#include <vorel/sysctl.h>
#include <vorel/timer.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/if_addr.h>
#include <uapi/vorel/if_arp.h>
#include <uapi/vorel/if_link.h>
#include <uapi/vorel/rtnetlink.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace rtnl_test;

// An IPv4 address in network order from its four bytes.
u32 ip(u8 a, u8 b, u8 c, u8 d)
{
    // Copying the bytes instead of shifting them keeps them in memory order on any host, which is
    // what the wire and the in_ifaddr fields use. On a little-endian machine ip(10, 0, 0, 1) is
    // therefore the number 0x0100000A, so results can be compared for equality but not by size.
    const u8 k[4] = {a, b, c, d};
    u32 v;
    std::memcpy(&v, k, 4);
    return v;
}

// The header is eight bytes long, already a multiple of four, so callers can append attribute
// records to the returned string without padding. The flags here have only eight bits; a wider
// flag has to travel in an IFA_FLAGS attribute, as the auto-join test does.
std::string ifa_hdr(u8 plen, int index, u8 scope = 0, u8 flags = 0)
{
    ifaddrmsg m = {};
    m.ifa_family = 2;
    m.ifa_prefixlen = plen;
    m.ifa_flags = flags;
    m.ifa_scope = scope;
    m.ifa_index = u32(index);
    return bytes(m);
}

// Both values are seconds, with 0xFFFFFFFF standing for no limit. The two time stamps of the
// record stay zero. An accepted pair needs a valid time above 0 and a preferred time no greater
// than it: (0, 300) is taken, (0, 0) and (20, 10) are refused.
std::string cacheinfo(u32 preferred, u32 valid)
{
    ifa_cacheinfo ci = {};
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return attr_rec(IFA_CACHEINFO, ci);
}

// One address as the dump reports it.
struct addr_view {
    // Here flags8 comes from the message header and flags from the 32-bit IFA_FLAGS attribute, so
    // a test can check that the two agree on the low bits.
    u8 plen, flags8, scope;
    u32 local, address, broadcast, flags;
    std::string label;
    ifa_cacheinfo ci;
};

// The initial namespace's "all" and "default" records (values and their set marks) as made,
// put back as they were when dropped: the tests write them, and later tests of the program
// expect the start-up's.
class saved_devconfs {
public:
    // Both records must already exist at this point, since the pointers are dereferenced while
    // copying.
    saved_devconfs() : all(*init_net.ipv4.devconf_all), dflt(*init_net.ipv4.devconf_dflt) {}
    saved_devconfs(const saved_devconfs &) = delete;
    saved_devconfs &operator=(const saved_devconfs &) = delete;
    ~saved_devconfs()
    {
        restore(init_net.ipv4.devconf_all, all);
        restore(init_net.ipv4.devconf_dflt, dflt);
    }

private:
    // Just the values and their set marks are copied back. The live record's other members, such
    // as the sysctl registration pointer, may have to stay as they are now, so the whole struct is
    // not assigned. The copy goes past the sysctl handlers: no message is sent and no device's own
    // record is touched.
    static void restore(in_devconf *c, const in_devconf &saved)
    {
        std::memcpy(c->data, saved.data, sizeof c->data);
        std::memcpy(c->state, saved.state, sizeof c->state);
    }
    in_devconf all, dflt;
};

// Fixture for tests that talk to the device core over one routing netlink socket. A test makes
// devices with eth(), changes addresses with add() and del(), and reads the outcome back with
// addrs(); it removes its own devices before it ends.
struct devinet_env : netdev_env {
    int fd = -1;
    // Made once the start-up has made the records, dropped before the test's own teardown.
    std::optional<saved_devconfs> saved;
    void SetUp() override
    {
        // The base environment comes first, then the IPv4 start-up, then the socket that needs its
        // message handlers. The copy of the records is taken last, so it holds the start-up values
        // and nothing a test wrote.
        netdev_env::SetUp();
        ip_test::ensure_inet();
        fd = route_socket();
        saved.emplace();
    }
    void TearDown() override
    {
        saved.reset();
        nl_test::close_now(fd);
        netdev_env::TearDown();
    }

    // Each eth() call takes the next slot and none is handed back when a device is removed, so one
    // test can make at most four devices. The slots live in the fixture, and a test can read what
    // its device sent from the slot afterwards.
    testdev::config cfg[4];
    int ncfg = 0;
    // An Ethernet-like test device, registered (and up when asked).
    net_device *eth(const char *name, bool up = true, unsigned int mtu = 1500)
    {
        testdev::config &c = cfg[ncfg++];
        c.mtu = mtu;
        c.flags = IFF_BROADCAST | IFF_MULTICAST;
        // The hardware type and the six-byte address length matter for the announcement test,
        // which expects 8 + 2 * (6 + 4) = 28 bytes for each ARP packet.
        c.type = ARPHRD_ETHER;
        c.addr_len = 6;
        c.xmit = true;
        // The lower bound of 60 lies under IPv4's minimum of 68 on purpose: the MTU test has to
        // reach 67 without the device itself refusing the change.
        c.min_mtu = 60;
        c.max_mtu = 9000;
        net_device *dev = add_dev(&init_net, c, name);
        EXPECT_NE(dev, nullptr);
        if (dev && up) {
            // Opening a device changes its state and runs the notifiers, which requires the RTNL
            // lock. Callers must therefore not hold it when they call eth().
            rtnl_lock();
            EXPECT_EQ(dev_open(dev, nullptr), 0);
            rtnl_unlock();
        }
        return dev;
    }

    // Extra attributes are passed already encoded in "more" and simply appended. IFA_ADDRESS is
    // left out, so the address field falls back to the local one. With the default flags a
    // repeated add is refused with -EEXIST; pass NLM_F_REPLACE to alter an existing address.
    ack add(int index, u32 local, u8 plen, const std::string &more = "", u16 flags = NLM_F_CREATE, u8 scope = 0)
    {
        return rtnl_request(fd, RTM_NEWADDR, flags, ifa_hdr(plen, index, scope) + attr_u32(IFA_LOCAL, local) + more);
    }
    // Sends the local address and prefix length but no label, so an alias is removed by its
    // address here and not by its name.
    ack del(int index, u32 local, u8 plen)
    {
        return rtnl_request(fd, RTM_DELADDR, 0, ifa_hdr(plen, index) + attr_u32(IFA_LOCAL, local));
    }

    // Asks for the addresses of every device and picks out the wanted index here, keeping the
    // order of the dump. An index without addresses, or without a device, gives an empty vector
    // instead of an error, which is what the tests for removed state rely on.
    std::vector<addr_view> addrs(int index)
    {
        std::vector<addr_view> out;
        dump_result r = dump(fd, RTM_GETADDR, ifa_hdr(0, 0));
        EXPECT_EQ(r.end.error, 0);
        for (auto &m : r.msgs) {
            auto p = parse_msg<ifaddrmsg>(m);
            if (int(p.fixed.ifa_index) != index)
                continue;
            // Zeroed first, because the attributes are optional: a missing broadcast or label then
            // reads as 0 or an empty string.
            addr_view v = {};
            v.plen = p.fixed.ifa_prefixlen;
            v.flags8 = p.fixed.ifa_flags;
            v.scope = p.fixed.ifa_scope;
            if (auto *a = find(p.attrs, IFA_LOCAL))
                v.local = a->u32v();
            if (auto *a = find(p.attrs, IFA_ADDRESS))
                v.address = a->u32v();
            if (auto *a = find(p.attrs, IFA_BROADCAST))
                v.broadcast = a->u32v();
            if (auto *a = find(p.attrs, IFA_FLAGS))
                v.flags = a->u32v();
            if (auto *a = find(p.attrs, IFA_LABEL))
                v.label = std::string(a->payload.c_str());
            // The payload is a byte string with no promise of alignment, so the record is copied
            // out instead of being read through a cast pointer.
            if (auto *a = find(p.attrs, IFA_CACHEINFO))
                std::memcpy(&v.ci, a->payload.data(), sizeof(v.ci));
            out.push_back(v);
        }
        return out;
    }
};

// Gives null for a device that has no IPv4 state, as after an MTU below 68 or for a device named
// "all".
in_device *idev_of(net_device *dev) { return __in_dev_get_rtnl(dev); }

// The sysctl entry of a record by its file name.
const ctl_table *entry(const in_devconf *cnf, const char *name)
{
    // A record whose files are not registered has no header. That is reported as a failure, the
    // loop is skipped by its own check of h, and the function ends with null.
    ctl_table_header *h = cnf->sysctl;
    EXPECT_NE(h, nullptr);
    for (int i = 0; h && i < h->table_size; i++)
        if (!std::strcmp(h->table_arg[i].procname, name))
            return &h->table_arg[i];
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
}

// Calls the entry's handler directly with the write flag set, so the file mode plays no part. The
// text must fit the 64-byte buffer; its terminator is not copied, and the length alone tells the
// handler where it ends. The handler's result is returned, 0 on success.
long write_entry(const ctl_table *t, const char *text)
{
    char buf[64];
    size_t len = std::strlen(text);
    std::memcpy(buf, text, len);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

int read_value(const ctl_table *t)
{
    char buf[64];
    // Going in, the length is the room in the buffer; the handler changes it to the number of
    // bytes produced.
    size_t len = sizeof buf;
    loff_t pos = 0;
    EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    // The handler's output need not end in a zero byte, so a string is built from exactly len
    // bytes before the conversion; atoi then stops at the newline, if there is one.
    return std::atoi(std::string(buf, len).c_str());
}

// ---- addresses by message ----------------------------------------------------------------------

TEST_F(devinet_env, primaries_secondaries_and_refusals)
{
    net_device *dev = eth("dv0");
    int idx = dev->ifindex;

    // Refusals, each with its text and nothing added.
    struct bad_case {
        std::string payload;
        int err;
        const char *msg;
    };
    // Each case breaks one rule: a prefix above 32, IFA_ADDRESS without IFA_LOCAL, a valid
    // lifetime of 0, a preferred lifetime longer than the valid one (20 against 10), and an index
    // that no device has.
    const bad_case bad[] = {
        {ifa_hdr(33, idx) + attr_u32(IFA_LOCAL, ip(10, 0, 0, 1)), -EINVAL, "ipv4: Invalid prefix length"},
        {ifa_hdr(24, idx) + attr_u32(IFA_ADDRESS, ip(10, 0, 0, 1)), -EINVAL, "ipv4: Local address is not supplied"},
        {ifa_hdr(24, idx) + attr_u32(IFA_LOCAL, ip(10, 0, 0, 1)) + cacheinfo(0, 0), -EINVAL,
         "ipv4: address lifetime invalid"},
        {ifa_hdr(24, idx) + attr_u32(IFA_LOCAL, ip(10, 0, 0, 1)) + cacheinfo(20, 10), -EINVAL,
         "ipv4: address lifetime invalid"},
        {ifa_hdr(24, 9999) + attr_u32(IFA_LOCAL, ip(10, 0, 0, 1)), -ENODEV, "ipv4: Device not found"},
    };
    for (const auto &c : bad) {
        ack a = rtnl_request(fd, RTM_NEWADDR, NLM_F_CREATE, c.payload);
        EXPECT_EQ(a.error, c.err) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    // A local address of 0 succeeds and adds nothing.
    EXPECT_EQ(add(idx, 0, 24).error, 0);
    EXPECT_TRUE(addrs(idx).empty());

    // Joined after the refused requests, so the three messages counted below belong to the three
    // successful additions.
    int listener = group_listener(RTNLGRP_IPV4_IFADDR);
    EXPECT_EQ(add(idx, ip(10, 0, 0, 1), 24).error, 0);
    EXPECT_EQ(add(idx, ip(10, 0, 0, 2), 24).error, 0);
    // A host-scope primary goes before the universe ones.
    EXPECT_EQ(add(idx, ip(192, 168, 7, 1), 16, "", NLM_F_CREATE, 254).error, 0);
    std::vector<std::string> ev = drain(listener);
    ASSERT_EQ(ev.size(), 3u);
    for (auto &m : ev)
        EXPECT_EQ(header_of(m).nlmsg_type, RTM_NEWADDR);

    auto v = addrs(idx);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].local, ip(192, 168, 7, 1));
    EXPECT_EQ(v[0].scope, 254);
    EXPECT_EQ(v[1].local, ip(10, 0, 0, 1));
    EXPECT_EQ(v[1].flags & IFA_F_SECONDARY, 0u);
    EXPECT_EQ(v[2].local, ip(10, 0, 0, 2));
    // Both flags fit in the header's eight bits, so the header and the attribute carry the same
    // value. Without a lifetime record the address is permanent, which goes with the two unlimited
    // lifetimes checked below.
    EXPECT_EQ(v[2].flags8, IFA_F_SECONDARY | IFA_F_PERMANENT);
    EXPECT_EQ(v[2].flags, u32(IFA_F_SECONDARY | IFA_F_PERMANENT));
    EXPECT_EQ(v[2].label, "dv0");
    EXPECT_EQ(v[2].address, ip(10, 0, 0, 2)) << "the address field defaults to the local address";
    EXPECT_EQ(v[2].ci.ifa_prefered, 0xFFFFFFFFu);
    EXPECT_EQ(v[2].ci.ifa_valid, 0xFFFFFFFFu);

    // Again: refused without replace or with exclusive; with replace the lifetimes change.
    ack a = add(idx, ip(10, 0, 0, 2), 24);
    EXPECT_EQ(a.error, -EEXIST);
    EXPECT_EQ(a.msg, "ipv4: Address already assigned");
    // The exclusive flag wins over replace when both are given.
    a = add(idx, ip(10, 0, 0, 2), 24, "", NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL);
    EXPECT_EQ(a.error, -EEXIST);
    // Replacing changes the existing entry in place: the count stays at three and the address
    // keeps its position at v[2]. With a finite valid lifetime it loses the permanent flag.
    a = add(idx, ip(10, 0, 0, 2), 24, cacheinfo(100, 200), NLM_F_CREATE | NLM_F_REPLACE);
    EXPECT_EQ(a.error, 0) << a.msg;
    v = addrs(idx);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2].flags & IFA_F_PERMANENT, 0u);
    // The dump reports the time that is left, not the time that was set, so 200 may already read
    // as 199 if a second boundary passes between the two requests.
    EXPECT_LE(v[2].ci.ifa_valid, 200u);
    EXPECT_GE(v[2].ci.ifa_valid, 199u);
    EXPECT_LE(v[2].ci.ifa_prefered, 100u);

    // Another scope in the same subnet.
    a = add(idx, ip(10, 0, 0, 3), 24, "", NLM_F_CREATE, 253);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv4: Invalid scope value");
    // Delete refusals.
    a = del(idx, ip(10, 0, 0, 9), 24);
    EXPECT_EQ(a.error, -EADDRNOTAVAIL);
    EXPECT_EQ(a.msg, "ipv4: Address not found");
    a = del(9999, ip(10, 0, 0, 1), 24);
    EXPECT_EQ(a.error, -ENODEV);
    EXPECT_EQ(a.msg, "ipv4: Device not found");
    EXPECT_EQ(addrs(idx).size(), 3u);

    // The namespace hash finds each local address and its device.
    EXPECT_EQ(__ip_dev_find(&init_net, ip(10, 0, 0, 2), false), dev);
    // The lookup returns a pointer protected by RCU, so it may be used only inside this section.
    // Here it is merely compared with null, and that too happens before the unlock.
    rcu_read_lock();
    in_ifaddr *hit = inet_lookup_ifaddr_rcu(&init_net, ip(192, 168, 7, 1));
    EXPECT_NE(hit, nullptr);
    EXPECT_EQ(inet_lookup_ifaddr_rcu(&init_net, ip(10, 0, 0, 7)), nullptr);
    rcu_read_unlock();
    EXPECT_EQ(inet_addr_onlink(idev_of(dev), ip(10, 0, 0, 77), ip(10, 0, 0, 78)), 1);
    EXPECT_EQ(inet_addr_onlink(idev_of(dev), ip(10, 0, 0, 77), ip(10, 0, 1, 78)), 0);
    nl_test::close_now(listener);
    remove_dev(dev);
    // Removing the device must also take its addresses out of the namespace hash, otherwise a
    // lookup would lead to a device that is gone.
    EXPECT_EQ(__ip_dev_find(&init_net, ip(10, 0, 0, 2), false), nullptr);
}

TEST_F(devinet_env, deleting_a_primary_with_and_without_promotion)
{
    for (int promote = 0; promote <= 1; promote++) {
        SCOPED_TRACE(promote);
        net_device *dev = eth(promote ? "pr1" : "pr0");
        int idx = dev->ifindex;
        // Set on this device's own record, and before the addresses are added, so both rounds
        // differ in nothing but this value and the device name.
        IN_DEV_CONF_SET(idev_of(dev), IPV4_DEVCONF_PROMOTE_SECONDARIES, promote);
        ASSERT_EQ(add(idx, ip(10, 0, 0, 1), 24).error, 0);
        ASSERT_EQ(add(idx, ip(10, 0, 0, 2), 24).error, 0);
        // A primary of an unrelated subnet. It has to survive in both rounds, and in the promoting
        // round it shows where the promoted address is put: behind it.
        ASSERT_EQ(add(idx, ip(10, 9, 0, 1), 16).error, 0);
        // Joined after the additions, so the messages read back are those of the one deletion
        // below.
        int listener = group_listener(RTNLGRP_IPV4_IFADDR);
        ASSERT_EQ(del(idx, ip(10, 0, 0, 1), 24).error, 0);
        std::vector<std::string> ev = drain(listener);
        auto v = addrs(idx);
        if (!promote) {
            // The secondary goes first, then its primary.
            ASSERT_EQ(ev.size(), 2u);
            auto m0 = parse_msg<ifaddrmsg>(ev[0]), m1 = parse_msg<ifaddrmsg>(ev[1]);
            EXPECT_EQ(m0.h.nlmsg_type, RTM_DELADDR);
            EXPECT_EQ(find(m0.attrs, IFA_LOCAL)->u32v(), ip(10, 0, 0, 2));
            EXPECT_EQ(m1.h.nlmsg_type, RTM_DELADDR);
            EXPECT_EQ(find(m1.attrs, IFA_LOCAL)->u32v(), ip(10, 0, 0, 1));
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].local, ip(10, 9, 0, 1));
        } else {
            // The primary's deletion, then the secondary announced as primary.
            ASSERT_EQ(ev.size(), 2u);
            auto m0 = parse_msg<ifaddrmsg>(ev[0]), m1 = parse_msg<ifaddrmsg>(ev[1]);
            EXPECT_EQ(m0.h.nlmsg_type, RTM_DELADDR);
            EXPECT_EQ(find(m0.attrs, IFA_LOCAL)->u32v(), ip(10, 0, 0, 1));
            EXPECT_EQ(m1.h.nlmsg_type, RTM_NEWADDR);
            EXPECT_EQ(find(m1.attrs, IFA_LOCAL)->u32v(), ip(10, 0, 0, 2));
            EXPECT_EQ(m1.fixed.ifa_flags & IFA_F_SECONDARY, 0);
            // The promoted address joins the primaries after the last one of its scope.
            ASSERT_EQ(v.size(), 2u);
            EXPECT_EQ(v[0].local, ip(10, 9, 0, 1));
            EXPECT_EQ(v[1].local, ip(10, 0, 0, 2));
            EXPECT_EQ(v[1].flags & IFA_F_SECONDARY, 0u);
        }
        nl_test::close_now(listener);
        remove_dev(dev);
    }
}

// A notifier callback is a plain function without a context argument, so the counter and the
// address to refuse are kept in globals. The test resets them before it uses them.
int veto_calls;
u32 vetoed_addr;
int veto_validator(notifier_block *, unsigned long event, void *ptr)
{
    auto *ivi = static_cast<in_validator_info *>(ptr);
    veto_calls++;
    // The veto applies to adding one particular address; other addresses and other events pass.
    // The text stored in extack is what the requester later finds in its acknowledgement, and the
    // errno inside the notifier result becomes the error of the request.
    if (event == NETDEV_UP && ivi->ivi_addr == vetoed_addr) {
        nl_set_err_msg(ivi->extack, "vetoed by test");
        return notifier_from_errno(-EPERM);
    }
    return notifier_done;
}

std::vector<std::pair<unsigned long, u32>> chain_events;
// Keeps event and address in call order, so the test can compare the whole sequence at once.
int record_chain(notifier_block *, unsigned long event, void *ptr)
{
    chain_events.push_back({event, static_cast<in_ifaddr *>(ptr)->ifa_local});
    return notifier_done;
}

TEST_F(devinet_env, validator_veto_and_the_address_chain)
{
    net_device *dev = eth("vt0");
    int idx = dev->ifindex;
    // Both blocks live on the stack while the chains hold pointers to them, so they must be
    // unregistered before the test returns.
    notifier_block v = {veto_validator, nullptr, 0};
    notifier_block c = {record_chain, nullptr, 0};
    ASSERT_EQ(register_inetaddr_validator_notifier(&v), 0);
    ASSERT_EQ(register_inetaddr_notifier(&c), 0);
    veto_calls = 0;
    chain_events.clear();
    vetoed_addr = ip(10, 5, 0, 1);
    ack a = add(idx, ip(10, 5, 0, 1), 24);
    EXPECT_EQ(a.error, -EPERM);
    EXPECT_EQ(a.msg, "vetoed by test");
    // One call for one request, and nothing left behind: the validators are asked before the
    // address is inserted, so there is nothing to undo or to announce after a refusal.
    EXPECT_EQ(veto_calls, 1);
    EXPECT_TRUE(addrs(idx).empty());
    EXPECT_TRUE(chain_events.empty()) << "a vetoed address is never announced";
    EXPECT_EQ(add(idx, ip(10, 6, 0, 1), 24).error, 0);
    EXPECT_EQ(del(idx, ip(10, 6, 0, 1), 24).error, 0);
    EXPECT_EQ(chain_events, (std::vector<std::pair<unsigned long, u32>>{{NETDEV_UP, ip(10, 6, 0, 1)},
                                                                         {NETDEV_DOWN, ip(10, 6, 0, 1)}}));
    unregister_inetaddr_validator_notifier(&v);
    unregister_inetaddr_notifier(&c);
    // With the validator gone the same address is accepted, which shows that the earlier refusal
    // came from the veto alone and left no trace in the device.
    EXPECT_EQ(add(idx, ip(10, 5, 0, 1), 24).error, 0);
    remove_dev(dev);
}

// ---- lifetimes ---------------------------------------------------------------------------------

// One run of the namespace's lifetime check, in the test's thread: the pending run is taken
// back and the work's own function called, as a worker would; it queues its next run itself.
void run_lifetime_check()
{
    // The cancel takes the queued run away, so that the direct call stands in for it. Since the
    // function arms the timer again, the caller can look at the timer afterwards to see when the
    // next run is due.
    delayed_work *dw = &init_net.ipv4.addr_chk_work;
    cancel_delayed_work(dw);
    dw->work.func(&dw->work);
}

TEST_F(devinet_env, lifetimes_deprecation_clamp_and_expiry)
{
    net_device *dev = eth("lt0");
    int idx = dev->ifindex;
    ASSERT_EQ(add(idx, ip(10, 1, 0, 1), 24, cacheinfo(0, 300)).error, 0);
    // Both lifetimes exceed what the tick arithmetic can hold and are clamped. The bound of
    // 2147483 seconds is 2147483647 ticks divided by 1000 ticks a second, rounded down; the
    // address must not turn permanent or deprecated because of it.
    ASSERT_EQ(add(idx, ip(10, 2, 0, 1), 24, cacheinfo(3000000000u, 4000000000u)).error, 0);
    ASSERT_EQ(add(idx, ip(10, 3, 0, 1), 24, cacheinfo(50, 100)).error, 0);
    auto v = addrs(idx);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].flags8 & IFA_F_DEPRECATED, IFA_F_DEPRECATED) << "preferred 0: deprecated at once";
    EXPECT_EQ(v[0].ci.ifa_prefered, 0u);
    EXPECT_LE(v[1].ci.ifa_prefered, 2147483u);
    EXPECT_LE(v[1].ci.ifa_valid, 2147483u);
    EXPECT_GE(v[1].ci.ifa_valid, 2147482u);
    EXPECT_EQ(v[1].flags & (IFA_F_DEPRECATED | IFA_F_PERMANENT), 0u);
    // The stamps are hundredths of a second from the clock's start.
    u32 now_cs = u32((u32(jiffies) * 100u + 30000000u) / 1000u);
    EXPECT_LE(v[2].ci.cstamp, now_cs);
    // The margin of 200 hundredths allows two seconds between adding the address and this
    // comparison.
    EXPECT_GE(v[2].ci.cstamp + 200, now_cs);

    // Moving the stamps back stands in for the clock moving on: 60 s puts 10.3.0.1 past its
    // preferred lifetime, 120 s past its valid one.
    rtnl_lock();
    in_device *in_dev = idev_of(dev);
    // The three addresses are primaries of the same scope in separate subnets, so the list has
    // them in the order they were added. The assertion below confirms it before the stamp is
    // changed.
    in_ifaddr *third = in_dev->ifa_list->ifa_next->ifa_next;
    ASSERT_EQ(third->ifa_local, ip(10, 3, 0, 1));
    // Both lifetimes are counted from this stamp. An age of 60 seconds is past the preferred 50
    // but short of the valid 100, so about 40 seconds remain, the bound checked after the run.
    third->ifa_tstamp -= 60 * HZ;
    rtnl_unlock();
    int listener = group_listener(RTNLGRP_IPV4_IFADDR);
    unsigned long due = third->ifa_tstamp + 100 * HZ; // its valid lifetime ends then
    run_lifetime_check();
    // The next run is due when that address expires (raised to a whole second when that is
    // less than a quarter second later), well before the two-minute round.
    const timer_list &t = init_net.ipv4.addr_chk_work.timer;
    EXPECT_TRUE(timer_pending(&t));
    // Tick values can wrap around, so they are compared with time_before and time_after and not
    // with plain operators.
    EXPECT_FALSE(time_before(t.expires, due)) << long(t.expires - due);
    EXPECT_FALSE(time_after(t.expires, due + HZ / 4)) << long(t.expires - due);
    v = addrs(idx);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2].flags & IFA_F_DEPRECATED, u32(IFA_F_DEPRECATED));
    EXPECT_EQ(v[2].ci.ifa_prefered, 0u);
    EXPECT_LE(v[2].ci.ifa_valid, 40u);
    std::vector<std::string> ev = drain(listener);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(header_of(ev[0]).nlmsg_type, RTM_NEWADDR);

    rtnl_lock();
    // Now 120 seconds old, past the valid lifetime of 100, so the next run deletes the address.
    // The pointer must not be used after that run.
    third->ifa_tstamp -= 60 * HZ;
    rtnl_unlock();
    run_lifetime_check();
    v = addrs(idx);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].local, ip(10, 1, 0, 1));
    EXPECT_EQ(v[1].local, ip(10, 2, 0, 1));
    ev = drain(listener);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(header_of(ev[0]).nlmsg_type, RTM_DELADDR);
    // Nothing expires soon: the next run is the two-minute round, raised to a whole second.
    EXPECT_TRUE(timer_pending(&t));
    EXPECT_FALSE(time_after(t.expires, round_jiffies_up(jiffies + 120 * HZ)));
    // The run took its time before this line reads the clock again, so the lower bound is a second
    // under the two minutes.
    EXPECT_FALSE(time_before(t.expires, jiffies + 119 * HZ));
    nl_test::close_now(listener);
    remove_dev(dev);
}

// ---- device events -----------------------------------------------------------------------------

TEST_F(devinet_env, a_rename_relabels_and_aliases_keep_their_suffix)
{
    net_device *dev = eth("eth0", false);
    int idx = dev->ifindex;
    ASSERT_EQ(add(idx, ip(10, 0, 0, 1), 24).error, 0);
    // An alias with a label of its own; the addresses before and after it are given none and carry
    // the plain device name.
    ASSERT_EQ(add(idx, ip(10, 0, 0, 2), 24, attr_str(IFA_LABEL, "eth0:1")).error, 0);
    ASSERT_EQ(add(idx, ip(10, 0, 0, 3), 24).error, 0);
    int listener = group_listener(RTNLGRP_IPV4_IFADDR);
    rtnl_lock();
    ASSERT_EQ(dev_change_name(dev, "lan"), 0);
    rtnl_unlock();
    auto v = addrs(idx);
    ASSERT_EQ(v.size(), 3u);
    // The first address takes the bare new name. Later ones keep whatever follows the colon in
    // their old label, so "eth0:1" becomes "lan:1". The third had no colon and gets one with its
    // place in the list, giving "lan:3".
    EXPECT_EQ(v[0].label, "lan");
    EXPECT_EQ(v[1].label, "lan:1");
    EXPECT_EQ(v[2].label, "lan:3");
    int news = 0;
    for (auto &m : drain(listener))
        news += header_of(m).nlmsg_type == RTM_NEWADDR;
    EXPECT_EQ(news, 3);
    // The configuration files moved with the name.
    EXPECT_NE(idev_of(dev)->cnf.sysctl, nullptr);
    // A long name: the suffix overwrites the end so the label ends at byte 15.
    rtnl_lock();
    // The new name fills all 15 usable characters. A two-character suffix such as ":1" leaves room
    // for the first 13 of them, so the label is "abcdefghijklm" plus ":1", again 15 characters.
    ASSERT_EQ(dev_change_name(dev, "abcdefghijklmno"), 0);
    rtnl_unlock();
    v = addrs(idx);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].label, "abcdefghijklmno");
    EXPECT_EQ(v[1].label, "abcdefghijklm:1");
    EXPECT_EQ(v[2].label, "abcdefghijklm:3");
    nl_test::close_now(listener);
    remove_dev(dev);
}

TEST_F(devinet_env, an_mtu_below_68_removes_the_state_and_68_brings_it_back)
{
    net_device *dev = eth("mt0");
    int idx = dev->ifindex;
    ASSERT_EQ(add(idx, ip(10, 0, 0, 1), 24).error, 0);
    ASSERT_EQ(add(idx, ip(10, 0, 0, 2), 24).error, 0);
    rtnl_lock();
    // 67 is one less than the smallest MTU IPv4 accepts. The device accepts the value, and its
    // IPv4 state goes away together with both addresses and their hash entries.
    ASSERT_EQ(dev_set_mtu(dev, 67), 0);
    EXPECT_EQ(idev_of(dev), nullptr);
    rtnl_unlock();
    EXPECT_TRUE(addrs(idx).empty());
    EXPECT_EQ(__ip_dev_find(&init_net, ip(10, 0, 0, 1), false), nullptr);
    ack a = add(idx, ip(10, 0, 0, 1), 24);
    EXPECT_EQ(a.error, -ENOBUFS) << "a device without IPv4 state takes no address";
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(dev, 68), 0);
    in_device *in_dev = idev_of(dev);
    ASSERT_NE(in_dev, nullptr);
    // The state that comes back is a new one. The old addresses are not remembered and have to be
    // added again.
    EXPECT_EQ(in_dev->ifa_list, nullptr);
    rtnl_unlock();
    EXPECT_EQ(add(idx, ip(10, 0, 0, 1), 24).error, 0);
    remove_dev(dev);
}

// (Its MTU stays below IPv6's minimum of 1280: where the program has started IPv6, IPv6 state
// is made for a device of 1280 or more, which the name refuses, and with it the registration.)
TEST_F(devinet_env, a_device_named_all_or_default_registers_without_ipv4)
{
    // These two names are already taken by the directories of the namespace-wide configuration
    // records, so a device with such a name can have no configuration files of its own and gets no
    // IPv4 state.
    for (const char *name : {"all", "default"}) {
        net_device *dev = eth(name, false, 1200);
        ASSERT_NE(dev, nullptr) << name;
        EXPECT_EQ(idev_of(dev), nullptr) << name;
        // An MTU change does not bring IPv4 state either, and is not refused for it.
        rtnl_lock();
        // 1279 is well above 68, the value that gives an ordinary device its state back, so a null
        // result here is due to the name and not to the size.
        EXPECT_EQ(dev_set_mtu(dev, 1279), 0) << name;
        EXPECT_EQ(idev_of(dev), nullptr) << name;
        rtnl_unlock();
        remove_dev(dev);
    }
}

TEST_F(devinet_env, the_loopback_device_gets_127_0_0_1_on_its_first_up)
{
    // This device belongs to the namespace and outlives the test, so it is neither made nor
    // removed here.
    net_device *lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    in_device *in_dev = idev_of(lo);
    ASSERT_NE(in_dev, nullptr);
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_NOPOLICY), 1);
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_NOXFRM), 1);
    rtnl_lock();
    // Another test may have brought the device up already. The address is then present, and the
    // expectations below are the same either way.
    if (!(lo->flags & IFF_UP))
        ASSERT_EQ(dev_open(lo, nullptr), 0);
    rtnl_unlock();
    auto v = addrs(lo->ifindex);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].local, ip(127, 0, 0, 1));
    EXPECT_EQ(v[0].plen, 8);
    EXPECT_EQ(v[0].scope, 254);
    EXPECT_EQ(v[0].label, "lo");
    // Compared as a whole, not masked: the address has to be permanent and must be neither a
    // secondary nor deprecated.
    EXPECT_EQ(v[0].flags, u32(IFA_F_PERMANENT));
}

TEST_F(devinet_env, notify_peers_sends_one_gratuitous_request_per_address)
{
    net_device *dev = eth("ga0");
    int idx = dev->ifindex;
    ASSERT_EQ(add(idx, ip(10, 0, 0, 1), 24).error, 0);
    ASSERT_EQ(add(idx, ip(10, 0, 0, 2), 24).error, 0);
    // The slot eth() used last is that of this device. Its list of sent packets is cleared first,
    // because opening the device or adding the addresses may have sent something.
    testdev::config &c = cfg[ncfg - 1];
    c.sent.clear();
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    rtnl_unlock();
    // Two addresses give two requests, the secondary included. arp_notify is still 0 at this
    // point, so this event does not depend on it, unlike the address change below.
    ASSERT_EQ(c.sent.size(), 2u);
    // Header, two hardware and two IPv4 addresses.
    EXPECT_EQ(c.sent[0].len, 8u + 2 * (6 + 4));
    // With arp_notify clear an address change announces nothing.
    c.sent.clear();
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    rtnl_unlock();
    EXPECT_TRUE(c.sent.empty());
    IN_DEV_CONF_SET(idev_of(dev), IPV4_DEVCONF_ARP_NOTIFY, 1);
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    rtnl_unlock();
    EXPECT_EQ(c.sent.size(), 2u);
    remove_dev(dev);
}

// ---- source selection ----------------------------------------------------------------------------

TEST_F(devinet_env, source_selection_and_confirmation)
{
    net_device *a = eth("sa0");
    net_device *b = eth("sb0");
    // Its narrower scope puts it ahead of the universe primaries in the list, which is what makes
    // it the answer when scope 253 is asked for.
    ASSERT_EQ(add(a->ifindex, ip(10, 1, 0, 1), 24, "", NLM_F_CREATE, 253).error, 0); // link scope
    ASSERT_EQ(add(a->ifindex, ip(10, 2, 0, 1), 24).error, 0);
    ASSERT_EQ(add(a->ifindex, ip(10, 3, 0, 1), 24).error, 0);
    ASSERT_EQ(add(b->ifindex, ip(172, 16, 0, 1), 16).error, 0);
    // In a subnet: that subnet's address; outside all: the first eligible primary.
    EXPECT_EQ(inet_select_addr(a, ip(10, 3, 0, 77), 0), ip(10, 3, 0, 1));
    EXPECT_EQ(inet_select_addr(a, ip(8, 8, 8, 8), 0), ip(10, 2, 0, 1));
    EXPECT_EQ(inet_select_addr(a, ip(8, 8, 8, 8), 253), ip(10, 1, 0, 1));
    EXPECT_EQ(inet_select_addr(a, 0, 253), ip(10, 1, 0, 1));
    // A device without a fitting address borrows another device's.
    net_device *c = eth("sc0");
    EXPECT_NE(inet_select_addr(c, ip(8, 8, 8, 8), 0), 0u);
    // Which device lends the address depends on what else the namespace contains, so the value
    // itself is not fixed. Both calls just have to agree on it.
    EXPECT_EQ(inet_select_addr(c, ip(8, 8, 8, 8), 0), inet_select_addr(c, 0, 0));

    // The arguments after the device are destination, local address and scope, where 0 leaves an
    // address open. An address the device holds is confirmed; a destination inside its subnet
    // yields its address there; one that belongs to another device yields 0. Without a device,
    // every device of the namespace is searched.
    EXPECT_EQ(inet_confirm_addr(&init_net, idev_of(b), 0, ip(172, 16, 0, 1), 0), ip(172, 16, 0, 1));
    EXPECT_EQ(inet_confirm_addr(&init_net, idev_of(b), ip(172, 16, 9, 9), 0, 0), ip(172, 16, 0, 1));
    EXPECT_EQ(inet_confirm_addr(&init_net, idev_of(b), ip(10, 2, 0, 9), 0, 0), 0u);
    EXPECT_EQ(inet_confirm_addr(&init_net, nullptr, ip(10, 3, 0, 9), 0, 0), ip(10, 3, 0, 1));
    remove_dev(c);
    remove_dev(b);
    remove_dev(a);
}

// ---- ioctls ------------------------------------------------------------------------------------------

ifreq ifr_addr(const char *name, u32 addr, u16 family = 2)
{
    ifreq r;
    // Cleared first, so the two port bytes between family and address, and everything after the
    // address, are zero.
    std::memset(&r, 0, sizeof(r));
    std::strncpy(r.ifr_name, name, sizeof(r.ifr_name));
    u8 *sa = reinterpret_cast<u8 *>(&r.ifr_addr);
    // The family occupies the first two bytes in host order and the address starts at offset 4,
    // already in network order. The sin_addr() helper below reads it from the same offset.
    std::memcpy(sa, &family, 2);
    std::memcpy(sa + 4, &addr, 4);
    return r;
}
u32 sin_addr(const ifreq &r)
{
    u32 v;
    std::memcpy(&v, reinterpret_cast<const u8 *>(&r.ifr_addr) + 4, 4);
    return v;
}

TEST_F(devinet_env, address_ioctls)
{
    net_device *dev = eth("io0");
    int idx = dev->ifindex;
    struct set_case {
        unsigned cmd;
        const char *name;
        u32 addr;
        int err;
    };
    // The cases run in order on one device and build on each other: the mask case finds the
    // address set just before it, and the repeated one has to meet an address that is already
    // there. After the loop two addresses exist, on "io0" and on "io0:5".
    const set_case sets[] = {
        {0x8916, "io0", ip(224, 0, 0, 1), -EINVAL},
        {0x8916, "io0", ip(10, 1, 2, 3), 0},
        {0x891C, "io0", ip(255, 0, 255, 0), -EINVAL},
        {0x8916, "io0:5", ip(172, 16, 1, 1), 0},
        {0x8916, "nosuch", ip(10, 1, 2, 3), -ENODEV},
        {0x8917, "io0:9", 0, -EADDRNOTAVAIL},
        {0x8916, "io0", ip(10, 1, 2, 3), 0}, // the same address again: no change
        {0x8999, "io0", 0, -EINVAL},
    };
    for (const auto &c : sets) {
        ifreq r = ifr_addr(c.name, c.addr);
        EXPECT_EQ(devinet_ioctl(&init_net, c.cmd, &r), c.err) << std::hex << c.cmd << " " << c.name;
    }
    // The address itself would be acceptable; the request fails because its family is 10 and not
    // 2.
    ifreq bad_family = ifr_addr("io0", ip(10, 1, 2, 4), 10);
    EXPECT_EQ(devinet_ioctl(&init_net, 0x8916, &bad_family), -EINVAL);

    // The classful prefix and the broadcast of a broadcast device.
    auto v = addrs(idx);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].local, ip(10, 1, 2, 3));
    EXPECT_EQ(v[0].plen, 8);
    EXPECT_EQ(v[0].broadcast, ip(10, 255, 255, 255));
    EXPECT_EQ(v[1].local, ip(172, 16, 1, 1));
    EXPECT_EQ(v[1].plen, 16);
    EXPECT_EQ(v[1].label, "io0:5");
    // The reading requests are made with a family of 0 and are answered all the same, selected by
    // the label in the name.
    ifreq g = ifr_addr("io0", 0, 0);
    ASSERT_EQ(devinet_ioctl(&init_net, 0x891B, &g), 0);
    EXPECT_EQ(sin_addr(g), ip(255, 0, 0, 0));
    g = ifr_addr("io0:5", 0, 0);
    ASSERT_EQ(devinet_ioctl(&init_net, 0x8915, &g), 0);
    EXPECT_EQ(sin_addr(g), ip(172, 16, 1, 1));

    // A new mask: the broadcast that followed the old one follows the new one.
    ifreq m = ifr_addr("io0", ip(255, 255, 0, 0));
    ASSERT_EQ(devinet_ioctl(&init_net, 0x891C, &m), 0);
    g = ifr_addr("io0", 0, 0);
    ASSERT_EQ(devinet_ioctl(&init_net, 0x8919, &g), 0);
    EXPECT_EQ(sin_addr(g), ip(10, 1, 255, 255));
    // Broadcast and destination sets.
    ifreq bset = ifr_addr("io0", ip(10, 1, 9, 9));
    ASSERT_EQ(devinet_ioctl(&init_net, 0x891A, &bset), 0);
    ifreq dset = ifr_addr("io0", ip(10, 1, 0, 0));
    ASSERT_EQ(devinet_ioctl(&init_net, 0x8918, &dset), 0);
    g = ifr_addr("io0", 0, 0);
    ASSERT_EQ(devinet_ioctl(&init_net, 0x8917, &g), 0);
    EXPECT_EQ(sin_addr(g), ip(10, 1, 0, 0));

    // Flags on an alias without the up bit delete that alias only; the device stays up.
    ifreq f;
    std::memset(&f, 0, sizeof(f));
    std::strcpy(f.ifr_name, "io0:5");
    // No bit is set, so the up bit is clear too. For the bare device name that would mean taking
    // the device down, hence the check below that it is still up.
    f.ifr_flags = 0;
    ASSERT_EQ(devinet_ioctl(&init_net, 0x8914, &f), 0);
    v = addrs(idx);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].label, "io0");
    EXPECT_TRUE(dev->flags & IFF_UP);
    remove_dev(dev);
}

TEST_F(devinet_env, classful_lengths)
{
    struct c {
        u32 addr;
        int len;
    };
    const c cases[] = {{ip(0, 0, 0, 0), 0},       {ip(255, 255, 255, 255), 0}, {ip(10, 0, 0, 1), 8},
                       {ip(127, 255, 0, 1), 8},   {ip(128, 0, 0, 1), 16},      {ip(191, 255, 1, 1), 16},
                       {ip(192, 0, 0, 1), 24},    {ip(223, 1, 1, 1), 24},      {ip(224, 0, 0, 1), -1},
                       {ip(239, 255, 255, 255), -1}, {ip(240, 0, 0, 1), 32},   {ip(254, 1, 1, 1), 32}};
    for (const auto &x : cases)
        EXPECT_EQ(inet_abc_len(x.addr), x.len) << std::hex << x.addr;
}

TEST_F(devinet_env, the_interface_list_counts_and_copies_records)
{
    net_device *dev = eth("gc0");
    ASSERT_EQ(add(dev->ifindex, ip(10, 4, 0, 1), 24).error, 0);
    ASSERT_EQ(add(dev->ifindex, ip(10, 5, 0, 1), 24, attr_str(IFA_LABEL, "gc0:x")).error, 0);
    // User memory for exactly two records of 32 bytes, one for each address.
    void *ub = test_user::place(nullptr, 64);
    rtnl_lock();
    // Without a buffer nothing is copied and the size needed comes back, 2 * 32 = 64.
    EXPECT_EQ(inet_gifconf(dev, nullptr, 0, 32), 64);
    // Room for one record only.
    EXPECT_EQ(inet_gifconf(dev, static_cast<char *>(ub), 40, 32), 32);
    EXPECT_EQ(inet_gifconf(dev, static_cast<char *>(ub), 64, 32), 64);
    EXPECT_EQ(inet_gifconf(dev, static_cast<char *>(test_user::unmapped()), 64, 32), -EFAULT);
    rtnl_unlock();
    ifreq r[2];
    std::memcpy(r, test_user::read(ub, 64).data(), 64);
    EXPECT_STREQ(r[0].ifr_name, "gc0");
    EXPECT_EQ(sin_addr(r[0]), ip(10, 4, 0, 1));
    EXPECT_STREQ(r[1].ifr_name, "gc0:x");
    EXPECT_EQ(sin_addr(r[1]), ip(10, 5, 0, 1));
    remove_dev(dev);
}

// ---- configuration -----------------------------------------------------------------------------------

TEST_F(devinet_env, defaults_of_all_default_and_a_device)
{
    net_device *dev = eth("cf0");
    const in_devconf *all = init_net.ipv4.devconf_all, *dflt = init_net.ipv4.devconf_dflt;
    // The built-in values by file name: "all" and "default".
    struct d {
        const char *name;
        int all, dflt;
    };
    const d defaults[] = {{"forwarding", 0, 0},
                          {"mc_forwarding", 0, 0},
                          {"proxy_arp", 0, 0},
                          {"accept_redirects", 1, 1},
                          {"secure_redirects", 1, 1},
                          {"send_redirects", 1, 1},
                          {"shared_media", 1, 1},
                          {"rp_filter", 0, 0},
                          {"accept_source_route", 0, 1},
                          {"bootp_relay", 0, 0},
                          {"log_martians", 0, 0},
                          {"tag", 0, 0},
                          {"arp_filter", 0, 0},
                          {"medium_id", 0, 0},
                          {"disable_xfrm", 0, 0},
                          {"disable_policy", 0, 0},
                          {"force_igmp_version", 0, 0},
                          {"arp_announce", 0, 0},
                          {"arp_ignore", 0, 0},
                          {"promote_secondaries", 0, 0},
                          {"arp_accept", 0, 0},
                          {"arp_notify", 0, 0},
                          {"accept_local", 0, 0},
                          {"src_valid_mark", 0, 0},
                          {"proxy_arp_pvlan", 0, 0},
                          {"route_localnet", 0, 0},
                          {"igmpv2_unsolicited_report_interval", 10000, 10000},
                          {"igmpv3_unsolicited_report_interval", 1000, 1000},
                          {"ignore_routes_with_linkdown", 0, 0},
                          {"drop_unicast_in_l2_multicast", 0, 0},
                          {"drop_gratuitous_arp", 0, 0},
                          {"bc_forwarding", 0, 0},
                          {"arp_evict_nocarrier", 1, 1}};
    // Ties the list above to the size of the real table, which is checked next. A value added to
    // one but not to the other fails here instead of going untested.
    static_assert(sizeof(defaults) / sizeof(defaults[0]) == 33);
    ASSERT_EQ(all->sysctl->table_size, 33);
    for (const auto &x : defaults) {
        SCOPED_TRACE(x.name);
        EXPECT_EQ(read_value(entry(all, x.name)), x.all);
        EXPECT_EQ(read_value(entry(dflt, x.name)), x.dflt);
        // A device starts from "default" and not from "all". accept_source_route tells the two
        // apart: 0 in "all", 1 in "default" and so 1 on the device.
        EXPECT_EQ(read_value(entry(&idev_of(dev)->cnf, x.name)), x.dflt);
        // strcmp gives 0 for mc_forwarding alone, which makes it the one read-only entry; the
        // others can be written by the owner.
        EXPECT_EQ(entry(all, x.name)->mode, std::strcmp(x.name, "mc_forwarding") ? 0644 : 0444);
    }
    remove_dev(dev);
}

TEST_F(devinet_env, default_writes_reach_devices_that_never_wrote_the_value)
{
    net_device *a = eth("df0");
    net_device *b = eth("df1");
    in_devconf *dflt = init_net.ipv4.devconf_dflt;
    // Writing through the device's own entry marks the value as set there, and that mark, not the
    // value, protects it from the later write to "default".
    ASSERT_EQ(write_entry(entry(&idev_of(b)->cnf, "rp_filter"), "2"), 0);
    int listener = group_listener(RTNLGRP_IPV4_NETCONF);
    ASSERT_EQ(write_entry(entry(dflt, "rp_filter"), "1"), 0);
    EXPECT_EQ(IN_DEV_CONF_GET(idev_of(a), IPV4_DEVCONF_RP_FILTER), 1);
    EXPECT_EQ(IN_DEV_CONF_GET(idev_of(b), IPV4_DEVCONF_RP_FILTER), 2);
    // One netconf message for "default" with the index and rp_filter only.
    std::vector<std::string> ev = drain(listener);
    ASSERT_EQ(ev.size(), 1u);
    auto m = parse_msg<netconfmsg>(ev[0]);
    EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNETCONF);
    EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{NETCONFA_IFINDEX, NETCONFA_RP_FILTER}));
    // In netconf messages the index -2 stands for "default" and -1 for "all". The attribute is
    // unsigned, so it is converted back before the comparison.
    EXPECT_EQ(s32(find(m.attrs, NETCONFA_IFINDEX)->u32v()), -2);
    // The write-and-flush values are not propagated.
    ASSERT_EQ(write_entry(entry(dflt, "promote_secondaries"), "1"), 0);
    EXPECT_EQ(IN_DEV_CONF_GET(idev_of(a), IPV4_DEVCONF_PROMOTE_SECONDARIES), 0);
    ASSERT_EQ(write_entry(entry(dflt, "promote_secondaries"), "0"), 0);
    // Put back to 0 before the next device is made, so that the 0 it shows is what "default" holds
    // now and not the earlier 1.
    ASSERT_EQ(write_entry(entry(dflt, "rp_filter"), "0"), 0);
    // A device made now copies "default" with its set marks.
    net_device *c = eth("df2");
    EXPECT_EQ(IN_DEV_CONF_GET(idev_of(c), IPV4_DEVCONF_RP_FILTER), 0);
    nl_test::close_now(listener);
    remove_dev(c);
    remove_dev(b);
    remove_dev(a);
}

TEST_F(devinet_env, ip_forward_switches_all_default_and_every_device)
{
    net_device *a = eth("fw0");
    in_devconf *all = init_net.ipv4.devconf_all;
    int listener = group_listener(RTNLGRP_IPV4_NETCONF);
    // The ip_forward file has a table of its own, registered apart from the "all" and "default"
    // records, but it works on the same value as all/forwarding. The last read in this test shows
    // that by returning the 0 written through the other file.
    const ctl_table *fwd = init_net.ipv4.forw_hdr->table_arg;
    ASSERT_STREQ(fwd->procname, "ip_forward");
    ASSERT_EQ(write_entry(fwd, "1"), 0);
    EXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, FORWARDING), 1);
    EXPECT_EQ(IPV4_DEVCONF_DFLT(&init_net, FORWARDING), 1);
    // A machine that forwards should not follow redirects, so switching forwarding on clears
    // accept_redirects in "all", and switching it off sets it again.
    EXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS), 0);
    EXPECT_EQ(IN_DEV_CONF_GET(idev_of(a), IPV4_DEVCONF_FORWARDING), 1);
    EXPECT_EQ(IN_DEV_CONF_GET(idev_of(init_net.loopback_dev), IPV4_DEVCONF_FORWARDING), 1);
    EXPECT_EQ(ipv4_devconf_all_forwarding(&init_net), 1);
    std::vector<int> indexes;
    for (auto &m : drain(listener)) {
        auto p = parse_msg<netconfmsg>(m);
        EXPECT_EQ(kinds(p.attrs), (std::vector<u16>{NETCONFA_IFINDEX, NETCONFA_FORWARDING}));
        EXPECT_EQ(find(p.attrs, NETCONFA_FORWARDING)->u32v(), 1u);
        indexes.push_back(int(find(p.attrs, NETCONFA_IFINDEX)->u32v()));
    }
    // At least "all", "default" and fw0 announce the change. Other devices of the namespace may
    // add messages, so the count is a lower bound and only the first two positions are fixed.
    ASSERT_GE(indexes.size(), 3u);
    EXPECT_EQ(indexes[0], -1);
    EXPECT_EQ(indexes[1], -2);
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), a->ifindex), indexes.end());
    // The same switch through "all/forwarding"; off again turns accept_redirects back on.
    ASSERT_EQ(write_entry(entry(all, "forwarding"), "0"), 0);
    EXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS), 1);
    EXPECT_EQ(IN_DEV_CONF_GET(idev_of(a), IPV4_DEVCONF_FORWARDING), 0);
    EXPECT_EQ(read_value(fwd), 0);
    nl_test::close_now(listener);
    remove_dev(a);
}

TEST_F(devinet_env, netconf_get_and_dump)
{
    net_device *dev = eth("nc0");
    auto get = [&](const std::string &payload) {
        // Sent by hand instead of through rtnl_request, because the reply itself is wanted and not
        // just the acknowledgement. The drained list starts with that reply.
        EXPECT_GT(nl_send(fd, message(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_ACK, 3, payload)), 0);
        return drain(fd);
    };
    netconfmsg ncm = {2};
    // The header is a single byte, so three zero bytes bring the attributes to the four-byte
    // boundary they need.
    std::string hdr = bytes(ncm) + std::string(3, '\0');
    // Index -1: all seven attributes in their order.
    std::vector<std::string> got = get(hdr + attr_u32(NETCONFA_IFINDEX, u32(-1)));
    ASSERT_GE(got.size(), 1u);
    auto m = parse_msg<netconfmsg>(got[0]);
    EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNETCONF);
    EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{1, 2, 3, 4, 8, 5, 6}));
    // A device, a missing one, no index.
    got = get(hdr + attr_u32(NETCONFA_IFINDEX, u32(dev->ifindex)));
    EXPECT_EQ(s32(find(parse_msg<netconfmsg>(got[0]).attrs, NETCONFA_IFINDEX)->u32v()), dev->ifindex);
    EXPECT_EQ(rtnl_request(fd, RTM_GETNETCONF, 0, hdr + attr_u32(NETCONFA_IFINDEX, 9999)).error, -ENODEV);
    EXPECT_EQ(rtnl_request(fd, RTM_GETNETCONF, 0, hdr).error, -EINVAL);
    // Strict checking allows only the index.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    ack a = rtnl_request(fd, RTM_GETNETCONF, 0, hdr + attr_u32(NETCONFA_IFINDEX, u32(-1)) + attr_u32(NETCONFA_RP_FILTER, 0));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv4: Unsupported attribute in netconf get request");
    // The dump: every device with IPv4 state, then "all" and "default"; strict refusals.
    dump_result r = dump(fd, RTM_GETNETCONF, hdr);
    EXPECT_EQ(r.end.error, 0);
    ASSERT_GE(r.msgs.size(), 3u);
    std::vector<int> idx;
    for (auto &x : r.msgs)
        idx.push_back(int(find(parse_msg<netconfmsg>(x).attrs, NETCONFA_IFINDEX)->u32v()));
    // The two records are reported after the devices, so they are the last two entries whatever
    // number of devices the namespace has.
    EXPECT_EQ(idx[idx.size() - 2], -1);
    EXPECT_EQ(idx.back(), -2);
    EXPECT_NE(std::find(idx.begin(), idx.end(), dev->ifindex), idx.end());
    // A family byte without its padding, or attributes: more than the header.
    r = dump(fd, RTM_GETNETCONF, std::string(1, '\2'));
    EXPECT_EQ(r.end.msg, "ipv4: Invalid data after header in netconf dump request");
    r = dump(fd, RTM_GETNETCONF, hdr + attr_u32(NETCONFA_IFINDEX, 1));
    EXPECT_EQ(r.end.msg, "ipv4: Invalid data after header in netconf dump request");
    remove_dev(dev);
}

TEST_F(devinet_env, address_dump_strict_checks_and_filter)
{
    net_device *a = eth("ds0");
    net_device *b = eth("ds1");
    ASSERT_EQ(add(a->ifindex, ip(10, 7, 0, 1), 24).error, 0);
    ASSERT_EQ(add(b->ifindex, ip(10, 8, 0, 1), 24).error, 0);
    // Switched on after the addresses exist. From here on a nonzero index in a dump header works
    // as a filter, and other nonzero header fields are refused.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    struct c {
        std::string payload;
        const char *msg;
    };
    // In order: four bytes where the header needs eight, a prefix length, a scope, an attribute
    // that dumps do not take, and a namespace id that does not exist.
    const c bad[] = {
        {std::string(4, '\2'), "ipv4: Invalid header for address dump request"},
        {ifa_hdr(24, 0), "ipv4: Invalid values in header for address dump request"},
        {ifa_hdr(0, 0, 254), "ipv4: Invalid values in header for address dump request"},
        {ifa_hdr(0, 0) + attr_u32(IFA_LOCAL, 1), "ipv4: Unsupported attribute in dump request"},
        {ifa_hdr(0, 0) + attr_u32(IFA_TARGET_NETNSID, 1234), "ipv4: Invalid target network namespace id"},
    };
    for (const auto &x : bad) {
        dump_result r = dump(fd, RTM_GETADDR, x.payload);
        EXPECT_EQ(r.end.error, -EINVAL) << x.msg;
        EXPECT_EQ(r.end.msg, x.msg);
    }
    dump_result r = dump(fd, RTM_GETADDR, ifa_hdr(0, b->ifindex));
    EXPECT_EQ(r.end.error, 0);
    ASSERT_EQ(r.msgs.size(), 1u);
    auto m = parse_msg<ifaddrmsg>(r.msgs[0]);
    EXPECT_EQ(int(m.fixed.ifa_index), b->ifindex);
    EXPECT_TRUE(m.h.nlmsg_flags & NLM_F_DUMP_FILTERED);
    // There is no IFA_BROADCAST in the list: an address added by message without one gets none,
    // unlike an address set by ioctl.
    EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{IFA_ADDRESS, IFA_LOCAL, IFA_LABEL, IFA_FLAGS, IFA_CACHEINFO}));
    r = dump(fd, RTM_GETADDR, ifa_hdr(0, 9999));
    EXPECT_EQ(r.end.error, -ENODEV);
    // The multicast-address dump lists the all-hosts group every device joined when it came up:
    // family 2, prefix 32, permanent, scope 0, the group and the lifetime record.
    r = dump(fd, RTM_GETMULTICAST, ifa_hdr(0, 0));
    EXPECT_EQ(r.end.error, 0);
    int seen = 0;
    for (const auto &raw : r.msgs) {
        auto mm = parse_msg<ifaddrmsg>(raw);
        if (int(mm.fixed.ifa_index) != a->ifindex && int(mm.fixed.ifa_index) != b->ifindex)
            continue;
        seen++;
        EXPECT_EQ(mm.fixed.ifa_family, 2);
        EXPECT_EQ(mm.fixed.ifa_prefixlen, 32);
        EXPECT_EQ(mm.fixed.ifa_flags, 0x80);
        EXPECT_EQ(mm.fixed.ifa_scope, 0);
        EXPECT_EQ(kinds(mm.attrs), (std::vector<u16>{IFA_MULTICAST, IFA_CACHEINFO}));
        const attribute *g = find(mm.attrs, IFA_MULTICAST);
        ASSERT_NE(g, nullptr);
        u32 group;
        std::memcpy(&group, g->payload.data(), 4);
        EXPECT_EQ(group, ip(224, 0, 0, 1));
        const attribute *ci = find(mm.attrs, IFA_CACHEINFO);
        ASSERT_NE(ci, nullptr);
        ifa_cacheinfo info;
        std::memcpy(&info, ci->payload.data(), sizeof(info));
        EXPECT_EQ(info.ifa_prefered, 0xFFFFFFFFu);
        EXPECT_EQ(info.ifa_valid, 0xFFFFFFFFu);
        EXPECT_EQ(info.cstamp, info.tstamp);
    }
    // Exactly one group for each of the two devices made here; groups of other devices were
    // skipped above.
    EXPECT_EQ(seen, 2);
    remove_dev(b);
    remove_dev(a);
}

TEST_F(devinet_env, an_auto_join_address_joins_its_group_and_group_changes_are_announced)
{
    net_device *dev = eth("aj0");
    int idx = dev->ifindex;
    int listener = group_listener(37);
    // Throws away what is queued so far, so that the first announced() call reports nothing but
    // the group changes made after this point.
    drain(listener);
    // Walks the device's group list under the RTNL lock, which keeps entries from being added or
    // freed meanwhile. The lambda takes the lock itself, so it must be called without it.
    auto has_group = [&](u32 g) {
        rtnl_lock();
        bool found = false;
        for (in_mc_group *im = __in_dev_get_rtnl(dev)->mc_list; im; im = im->next_rcu)
            found |= im->multiaddr == g;
        rtnl_unlock();
        return found;
    };
    // The group each announcement names, with its type.
    auto announced = [&]() {
        std::vector<std::pair<u16, u32>> out;
        for (auto &m : drain(listener)) {
            auto p = parse_msg<ifaddrmsg>(m);
            const attribute *g = find(p.attrs, IFA_MULTICAST);
            EXPECT_EQ(int(p.fixed.ifa_index), idx);
            // An announcement without a group is recorded as 0, so the comparison of the whole
            // list fails instead of a null pointer being followed.
            out.push_back({p.h.nlmsg_type, g ? g->u32v() : 0});
        }
        return out;
    };
    u32 group = ip(239, 1, 2, 3);
    // The auto-join flag does not fit in the eight flag bits of the header, so it is sent as an
    // IFA_FLAGS attribute.
    ASSERT_EQ(add(idx, group, 32, attr_u32(IFA_FLAGS, IFA_F_MCAUTOJOIN)).error, 0);
    EXPECT_TRUE(has_group(group));
    // Reading the announcements also empties the queue, so the check after the deletion sees the
    // leave message alone.
    EXPECT_EQ(announced(), (std::vector<std::pair<u16, u32>>{{56, group}}));
    ASSERT_EQ(del(idx, group, 32).error, 0);
    EXPECT_FALSE(has_group(group)) << "deleting the address left the group";
    EXPECT_EQ(announced(), (std::vector<std::pair<u16, u32>>{{57, group}}));
    close_now(listener);
    remove_dev(dev);
}

// ---- link attributes -------------------------------------------------------------------------------

TEST_F(devinet_env, link_attributes_validate_set_and_fill)
{
    net_device *dev = eth("la0");
    int idx = dev->ifindex;
    // Wraps the values three deep: the configuration block inside family 2 inside IFLA_AF_SPEC.
    // The nested flag can be left off the innermost block only, which lets one case test for
    // exactly that.
    auto setlink = [&](const std::string &inner, bool nested) {
        ifinfomsg ifm = {};
        ifm.ifi_index = idx;
        std::string conf = attr(u16(IFLA_INET_CONF | (nested ? NLA_F_NESTED : 0)), inner);
        std::string af_attr = attr(u16(IFLA_AF_SPEC | NLA_F_NESTED), attr(u16(2 | NLA_F_NESTED), conf));
        return rtnl_request(fd, RTM_SETLINK, 0, bytes(ifm) + af_attr);
    };
    struct c {
        std::string inner;
        bool nested;
        int err;
        const char *msg;
    };
    // 9 is above arp_ignore's maximum of 8, and the second case uses the permitted 8 so that the
    // missing flag is the sole reason for refusal. mc_forwarding cannot be set, rp_filter ends at
    // 2 and medium_id starts at -1. The last block pairs a good value with a bad one.
    const c refused[] = {
        {attr_u32(IPV4_DEVCONF_ARP_IGNORE, 9), true, -EINVAL, nullptr},
        {attr_u32(IPV4_DEVCONF_ARP_IGNORE, 8), false, -EINVAL, "NLA_F_NESTED is missing"},
        {attr_u32(IPV4_DEVCONF_MC_FORWARDING, 0), true, -EINVAL, nullptr},
        {attr_u32(IPV4_DEVCONF_RP_FILTER, 3), true, -EINVAL, nullptr},
        {attr_u32(IPV4_DEVCONF_MEDIUM_ID, u32(-2)), true, -EINVAL, nullptr},
        {attr_u32(IPV4_DEVCONF_TAG, 5) + attr_u32(IPV4_DEVCONF_ARP_ANNOUNCE, 3), true, -EINVAL, nullptr},
    };
    for (const auto &x : refused) {
        ack a = setlink(x.inner, x.nested);
        EXPECT_EQ(a.error, x.err);
        // A null text means that the case checks the error code alone.
        if (x.msg)
            EXPECT_EQ(a.msg, x.msg);
    }
    in_device *in_dev = idev_of(dev);
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_TAG), 0) << "nothing of a refused block is applied";
    // Values are numbered from 1 but the marks and the array from 0, hence the subtraction here
    // and in the lookups below.
    EXPECT_FALSE(test_bit(IPV4_DEVCONF_TAG - 1, in_dev->cnf.state));

    // A valid block is stored and marks its values as set.
    ack a = setlink(attr_u32(IPV4_DEVCONF_ARP_IGNORE, 8) + attr_u32(IPV4_DEVCONF_TAG, 77) +
                        attr_u32(IPV4_DEVCONF_MEDIUM_ID, u32(-1)),
                    true);
    EXPECT_EQ(a.error, 0) << a.msg;
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_ARP_IGNORE), 8);
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_TAG), 77);
    EXPECT_EQ(IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_MEDIUM_ID), -1);
    EXPECT_TRUE(test_bit(IPV4_DEVCONF_ARP_IGNORE - 1, in_dev->cnf.state));
    // A value not named in the block stays unmarked, so a later write to "default" can still reach
    // it on this device.
    EXPECT_FALSE(test_bit(IPV4_DEVCONF_RP_FILTER - 1, in_dev->cnf.state));

    // The link message carries the 33 values in value order.
    ifinfomsg ifm = {};
    ifm.ifi_index = idx;
    // No acknowledgement is requested, so the link message is the single reply expected below.
    EXPECT_GT(nl_send(fd, message(RTM_GETLINK, NLM_F_REQUEST, 4, bytes(ifm))), 0);
    std::vector<std::string> got = drain(fd);
    ASSERT_EQ(got.size(), 1u);
    auto m = parse_msg<ifinfomsg>(got[0]);
    const attribute *af_attr = find(m.attrs, IFLA_AF_SPEC);
    ASSERT_NE(af_attr, nullptr);
    std::vector<attribute> families = parse_attrs(af_attr->payload);
    const attribute *inet = find(families, 2);
    ASSERT_NE(inet, nullptr);
    auto inner = parse_attrs(inet->payload);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].kind(), IFLA_INET_CONF);
    // 33 values of four bytes each make 132, the size of the array they are copied into.
    ASSERT_EQ(inner[0].payload.size(), 132u);
    s32 vals[33];
    std::memcpy(vals, inner[0].payload.data(), 132);
    EXPECT_EQ(vals[IPV4_DEVCONF_ARP_IGNORE - 1], 8);
    EXPECT_EQ(vals[IPV4_DEVCONF_TAG - 1], 77);
    EXPECT_EQ(vals[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1], 1);
    EXPECT_EQ(vals[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1], 10000);
    EXPECT_EQ(vals[IPV4_DEVCONF_ARP_EVICT_NOCARRIER - 1], 1);
    remove_dev(dev);
}

} // namespace
namespace {

// The same start-up without a socket of the test's own (namespaces come and go here).
struct devinet_ns_env : netdev_env {
    // Set and dropped at the same points as in the other fixture: after the IPv4 start-up has made
    // the records, and before the base teardown.
    std::optional<saved_devconfs> saved;
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        saved.emplace();
    }
    void TearDown() override
    {
        saved.reset();
        netdev_env::TearDown();
    }
};

TEST_F(devinet_ns_env, a_new_namespace_starts_from_the_records_the_inherit_setting_names)
{
    in_devconf *all = init_net.ipv4.devconf_all, *dflt = init_net.ipv4.devconf_dflt;
    // 1 differs from the built-in 0, so the value found in a new namespace tells where its records
    // were copied from. Both records are changed, since each is copied separately.
    ASSERT_EQ(write_entry(entry(all, "log_martians"), "1"), 0);
    ASSERT_EQ(write_entry(entry(dflt, "log_martians"), "1"), 0);
    // A global setting of the program, not of a namespace, and not covered by the fixture's copy,
    // so the test puts it back itself. The local name hides the fixture's member of the same name.
    int saved = sysctl_devconf_inherit_init_net;
    struct c {
        int mode;
        int want; // log_martians of the new namespace's "all" and "default"
    };
    // 0 and 1: the initial namespace's; 2: the built-in values; 3: the creator's (here the
    // initial namespace too).
    const c cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}};
    for (const auto &x : cases) {
        // Has to be set before the namespace is made, because its records are filled in while it
        // is being created.
        sysctl_devconf_inherit_init_net = x.mode;
        in_net([&](net *n) {
            EXPECT_EQ(IPV4_DEVCONF_ALL(n, LOG_MARTIANS), x.want) << x.mode;
            EXPECT_EQ(IPV4_DEVCONF_DFLT(n, LOG_MARTIANS), x.want) << x.mode;
            // The other values keep their built-in defaults either way.
            EXPECT_EQ(IPV4_DEVCONF_ALL(n, ACCEPT_SOURCE_ROUTE), 0);
            EXPECT_EQ(IPV4_DEVCONF_DFLT(n, ACCEPT_SOURCE_ROUTE), 1);
            // Its own lo copies the new "default".
            ASSERT_NE(n->loopback_dev, nullptr);
            in_device *lo = __in_dev_get_rtnl(n->loopback_dev);
            ASSERT_NE(lo, nullptr);
            EXPECT_EQ(IN_DEV_CONF_GET(lo, IPV4_DEVCONF_LOG_MARTIANS), x.want) << x.mode;
            // The new namespace has registered configuration files of its own for its "all"
            // record.
            EXPECT_NE(n->ipv4.devconf_all->sysctl, nullptr);
        });
    }
    sysctl_devconf_inherit_init_net = saved;
    // Written back through the handlers, because a write to "default" can also reach devices that
    // never set the value. The fixture's plain copy of the two records would not undo that.
    ASSERT_EQ(write_entry(entry(all, "log_martians"), "0"), 0);
    ASSERT_EQ(write_entry(entry(dflt, "log_martians"), "0"), 0);
}

} // namespace
