// Boot-time IPv4 configuration against a scripted DHCP server on a test link ("tc0" in the
// initial namespace): a DISCOVER is answered with an OFFER, the REQUEST that follows carries the
// server (54) and the offered address (50), and only the ACK completes; replies with a foreign
// transaction id, shorter than the BOOTP header, with options running past the packet or
// without the magic cookie are dropped while the exchange goes on.  Without an answer six
// rounds run with timeouts growing by 7/4, the devices are reopened once, and the
// configuration fails.  The static forms configure without traffic (10.1.2.3 gets 255.0.0.0,
// 224.0.0.1 fails, "host.example" gives node "host" and NIS domain "example"), and the option
// parsers keep their limits.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/ipv4_env.h"
#include "net/testlink.h"

#include "../../fs/proc/internal.h"
#include <uapi/vorel/if.h>
#include <vorel/bottom_half.h>
#include <vorel/etherdevice.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/inetdevice.h>
#include <vorel/ip_fib.h>
#include <vorel/ipconfig.h>
#include <vorel/jiffies.h>
#include <vorel/mount.h>
#include <vorel/netdevice.h>
#include <vorel/read_write.h>
#include <vorel/skbuff.h>
#include <vorel/task_work.h>
#include <vorel/utsname.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv4_test;
using bytes = std::vector<u8>;

constexpr u8 COOKIE[4] = {99, 130, 83, 99};

u16 sum16(const u8 *h, unsigned len)
{
    u32 s = 0;
    for (unsigned i = 0; i + 1 < len; i += 2)
        s += u32(h[i]) << 8 | h[i + 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

// A request the host sent: its transaction id, time and vendor options.
struct dhcp_request {
    u32 xid;
    unsigned long when;
    std::map<u8, bytes> options;
    bytes ip; // the whole packet from the IP header on
};

// What the server answers: an OFFER or ACK (or anything else) built from these fields.
struct dhcp_reply {
    u32 xid;
    u32 yiaddr = 0, siaddr = 0, giaddr = 0;
    std::vector<std::pair<u8, bytes>> options; // after the cookie, before the end mark
    bool cookie = true;
    bytes raw_tail;       // bytes appended after the options (an option running past)
    int udp_len = -1;     // a UDP length to claim instead of the true one
    bool end_mark = true;
};

bytes u32b(u32 v)
{
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::string proc_net_text_here(const char *name)
{
    static vfsmount *proc = kern_mount(&proc_fs_type);
    path root = {proc, proc->mnt_root};
    std::string p = std::string("self/net/") + name;
    struct file *f = file_open_root(&root, p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "<error " + std::to_string(PTR_ERR(f)) + ">";
    std::string buf(4096, '\0');
    loff_t pos = 0;
    std::string all;
    for (;;) {
        vorel::ssize_t got = kernel_read(f, buf.data(), buf.size(), &pos);
        if (got <= 0)
            break;
        all.append(buf.data(), size_t(got));
    }
    fput(f);
    task_work_run();
    return all;
}

// The file as a process of the initial namespace reads it.
std::string proc_net_text(const char *name)
{
    std::string text;
    cred_test::as_process1([&] { text = proc_net_text_here(name); });
    return text;
}

struct ipconfig_env : netdev_env {
    net *nb = nullptr;
    testlink::link l;
    std::vector<dhcp_request> requests;
    unsigned other_frames = 0; // RARP and BOOTP frames the host sent besides DHCP requests
    std::function<std::vector<dhcp_reply>(const dhcp_request &)> server;
    std::function<void(const u8 *rarp)> rarp_server; // sees each RARP request (from its ARP header on)
    new_utsname saved_uts;

    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ipv4();
        skb_test::ensure_skb_caches();
        saved_uts = init_uts_ns.name;
        ic_reset_config();
        nb = new_net();
        ASSERT_FALSE(IS_ERR(nb));
        l.a_to_b.hook = [this](const skbuff *skb) {
            on_host_frame(skb);
            return testlink::verdict::drop;
        };
        ASSERT_EQ(testlink::create(l, &init_net, "tc0", nb, "td0"), 0);
        // The configuration opens it itself.
        rtnl_lock();
        dev_close(l.a);
        rtnl_unlock();
    }
    void TearDown() override
    {
        testlink::destroy(l);
        put_net(nb);
        init_uts_ns.name = saved_uts;
        ic_reset_config();
        netdev_env::TearDown();
    }

    void on_host_frame(const skbuff *skb)
    {
        const u8 *d = skb->data;
        u16 type = u16(d[12] << 8 | d[13]);
        if (type == 0x8035) {
            other_frames++;
            if (rarp_server && skb->len >= 14 + 28)
                rarp_server(d + 14);
            return;
        }
        if (type != 0x0800 || skb->len < 14 + 28 + 236)
            return;
        const u8 *ipb = d + 14;
        if (ipb[9] != 17 || (ipb[22] << 8 | ipb[23]) != 67)
            return;
        dhcp_request r;
        r.ip.assign(ipb, d + skb->len);
        r.when = jiffies;
        const u8 *bp = ipb + 28;
        std::memcpy(&r.xid, bp + 4, 4);
        const u8 *o = bp + 236, *end = d + skb->len;
        if (std::memcmp(o, COOKIE, 4) == 0) {
            for (o += 4; o + 1 < end && *o != 255;) {
                if (*o == 0) {
                    o++;
                    continue;
                }
                r.options[o[0]] = bytes(o + 2, o + 2 + o[1]);
                o += 2 + o[1];
            }
        }
        if (!r.options.count(53))
            other_frames++;
        requests.push_back(r);
        if (server)
            for (const dhcp_reply &rep : server(r))
                deliver(rep);
    }

    // Builds a server reply and hands it to the host's end.
    void deliver(const dhcp_reply &rep)
    {
        bytes bootp(236, 0);
        bootp[0] = 2;
        bootp[1] = 1;
        bootp[2] = 6;
        std::memcpy(&bootp[4], &rep.xid, 4);
        std::memcpy(&bootp[16], &rep.yiaddr, 4);
        std::memcpy(&bootp[20], &rep.siaddr, 4);
        std::memcpy(&bootp[24], &rep.giaddr, 4);
        std::memcpy(&bootp[28], l.a->dev_addr, 6);
        if (rep.cookie)
            bootp.insert(bootp.end(), COOKIE, COOKIE + 4);
        for (const auto &opt : rep.options) {
            bootp.push_back(opt.first);
            bootp.push_back(u8(opt.second.size()));
            bootp.insert(bootp.end(), opt.second.begin(), opt.second.end());
        }
        bootp.insert(bootp.end(), rep.raw_tail.begin(), rep.raw_tail.end());
        if (rep.end_mark)
            bootp.push_back(255);
        unsigned udp_len = rep.udp_len >= 0 ? unsigned(rep.udp_len) : unsigned(8 + bootp.size());
        bytes ipb(28, 0);
        ipb[0] = 0x45;
        unsigned tot = unsigned(28 + bootp.size());
        ipb[2] = u8(tot >> 8);
        ipb[3] = u8(tot);
        ipb[8] = 64;
        ipb[9] = 17;
        u32 src = rep.siaddr ? rep.siaddr : ip(192, 168, 7, 1), dst = 0xffffffffu;
        std::memcpy(&ipb[12], &src, 4);
        std::memcpy(&ipb[16], &dst, 4);
        u16 c = sum16(ipb.data(), 20);
        ipb[10] = u8(c >> 8);
        ipb[11] = u8(c);
        ipb[20] = 0;
        ipb[21] = 67;
        ipb[22] = 0;
        ipb[23] = 68;
        ipb[24] = u8(udp_len >> 8);
        ipb[25] = u8(udp_len);
        ipb.insert(ipb.end(), bootp.begin(), bootp.end());

        skbuff *skb = alloc_skb(unsigned(ipb.size()) + 64, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 34);
        u8 *h = skb_put(skb, 14);
        std::memset(h, 0xff, 6);
        std::memcpy(h + 6, l.b->dev_addr, 6);
        h[12] = 0x08;
        h[13] = 0x00;
        std::memcpy(skb_put(skb, unsigned(ipb.size())), ipb.data(), ipb.size());
        skb->dev = l.a;
        skb->protocol = eth_type_trans(skb, l.a);
        local_bh_disable();
        netif_rx(skb);
        local_bh_enable();
    }

    // A RARP frame to the host: operation op, sender (server) and target hardware and IPv4
    // addresses.
    void deliver_rarp(u16 op, const u8 *tha, u32 sip, u32 tip, u16 hrd = 1)
    {
        bytes f(14 + 28, 0);
        std::memset(&f[0], 0xff, 6);
        std::memcpy(&f[6], l.b->dev_addr, 6);
        f[12] = 0x80;
        f[13] = 0x35;
        u8 *a = &f[14];
        a[0] = u8(hrd >> 8);
        a[1] = u8(hrd);
        a[2] = 0x08;
        a[4] = 6;
        a[5] = 4;
        a[6] = u8(op >> 8);
        a[7] = u8(op);
        std::memcpy(a + 8, l.b->dev_addr, 6);
        std::memcpy(a + 14, &sip, 4);
        std::memcpy(a + 18, tha, 6);
        std::memcpy(a + 24, &tip, 4);
        skbuff *skb = alloc_skb(128, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 34);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        skb->dev = l.a;
        skb->protocol = eth_type_trans(skb, l.a);
        local_bh_disable();
        netif_rx(skb);
        local_bh_enable();
    }

    int configure(const char *option)
    {
        std::string v = option;
        ip_auto_config_setup(v.data());
        return ip_auto_config();
    }

    u8 msg_type(const dhcp_request &r) { return r.options.count(53) ? r.options.at(53)[0] : 0; }

    // The address of tc0 and its mask and broadcast, as text.
    std::string address()
    {
        in_ifaddr *ifa = __in_dev_get_rtnl(l.a) ? __in_dev_get_rtnl(l.a)->ifa_list : nullptr;
        if (!ifa)
            return "none";
        return dotted(ifa->ifa_local) + "/" + std::to_string(ifa->ifa_prefixlen) + " brd " + dotted(ifa->ifa_broadcast);
    }

    // The gateway of the default route, or "none".
    std::string default_gateway()
    {
        flowi4 fl = {};
        fl.daddr = ip(203, 0, 113, 9);
        fib_result res = {};
        rcu_read_lock();
        int err = fib_lookup(&init_net, &fl, &res, 0);
        std::string gw = "none";
        if (!err && res.prefixlen == 0 && res.nhc && res.nhc->nhc_gw_family == 2)
            gw = dotted(res.nhc->nhc_gw.ipv4);
        rcu_read_unlock();
        return gw;
    }
};

const u32 SERVER = ip(192, 168, 7, 1), OFFERED = ip(192, 168, 7, 20);

std::vector<std::pair<u8, bytes>> lease_options(u8 type)
{
    std::string host = "host", domain = "example.org";
    return {{53, {type}},
            {54, u32b(SERVER)},
            {1, u32b(ip(255, 255, 255, 0))},
            {3, u32b(SERVER)},
            {6, u32b(ip(192, 168, 7, 53))},
            {12, bytes(host.begin(), host.end())},
            {15, bytes(domain.begin(), domain.end())},
            {42, u32b(ip(192, 168, 7, 123))}};
}

TEST_F(ipconfig_env, dhcp_offer_request_and_ack_configure_the_device)
{
    server = [](const dhcp_request &r) {
        std::vector<dhcp_reply> out;
        u8 type = r.options.count(53) ? r.options.at(53)[0] : 0;
        if (type == 1) {
            // Noise first: a foreign transaction id, a reply cut short of the BOOTP header,
            // options running past the packet, a reply without the cookie.  Each would
            // otherwise have set other values.
            dhcp_reply foreign{r.xid + 1, ip(10, 66, 0, 1), SERVER};
            foreign.options = {{53, {2}}, {54, u32b(SERVER)}};
            out.push_back(foreign);
            dhcp_reply shortr{r.xid, ip(10, 66, 0, 2), SERVER};
            shortr.options = {{53, {2}}};
            shortr.udp_len = 8 + 200;
            out.push_back(shortr);
            dhcp_reply past{r.xid, ip(10, 66, 0, 3), SERVER};
            past.options = {{53, {2}}, {54, u32b(SERVER)}, {1, u32b(ip(255, 0, 0, 0))}};
            past.raw_tail = {3, 200, 1, 2};
            past.end_mark = false;
            out.push_back(past);
            dhcp_reply nocookie{r.xid, ip(10, 66, 0, 4), SERVER};
            nocookie.cookie = false;
            out.push_back(nocookie);
            dhcp_reply offer{r.xid, OFFERED, SERVER};
            offer.options = lease_options(2);
            out.push_back(offer);
        } else if (type == 3) {
            dhcp_reply ack{r.xid, OFFERED, SERVER};
            ack.options = lease_options(5);
            out.push_back(ack);
        }
        return out;
    };
    ASSERT_EQ(configure(":::::tc0:dhcp"), 0);

    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(msg_type(requests[0]), 1) << "DISCOVER";
    EXPECT_EQ(msg_type(requests[1]), 3) << "REQUEST after the OFFER";
    EXPECT_EQ(requests[1].options[54], u32b(SERVER)) << "the server identifier";
    EXPECT_EQ(requests[1].options[50], u32b(OFFERED)) << "the requested address";
    EXPECT_EQ(requests[0].xid, requests[1].xid);
    EXPECT_EQ(requests[0].options[55], (bytes{1, 3, 6, 12, 15, 17, 26, 40, 42}));
    // The request's headers: 576 bytes with DF and TTL 64, 0.0.0.0 to 255.255.255.255, 68 to 67.
    const bytes &h = requests[0].ip;
    ASSERT_EQ(h.size(), 576u);
    EXPECT_EQ(h[2] << 8 | h[3], 576);
    EXPECT_EQ(h[6], 0x40);
    EXPECT_EQ(h[8], 64);
    EXPECT_EQ(sum16(h.data(), 20), 0);
    EXPECT_EQ(bytes(h.begin() + 12, h.begin() + 20), (bytes{0, 0, 0, 0, 255, 255, 255, 255}));
    EXPECT_EQ(h[21], 68);
    EXPECT_EQ(h[25], 556 & 0xff);
    EXPECT_EQ(other_frames, 0u) << "no RARP with dhcp";

    EXPECT_EQ(address(), "192.168.7.20/24 brd 192.168.7.255");
    EXPECT_EQ(default_gateway(), "192.168.7.1");
    EXPECT_STREQ(init_uts_ns.name.nodename, "host");
    EXPECT_EQ(proc_net_text("pnp"), "#PROTO: DHCP\ndomain example.org\nnameserver 192.168.7.53\nbootserver 192.168.7.1\n");
    EXPECT_EQ(proc_net_text("ipconfig/ntp_servers"), "192.168.7.123\n");
}

TEST_F(ipconfig_env, an_offer_without_an_ack_does_not_complete)
{
    // The server offers, and asked for the address never acknowledges (a NAK-free silence).
    server = [](const dhcp_request &r) {
        std::vector<dhcp_reply> out;
        if (r.options.count(53) && r.options.at(53)[0] == 1) {
            dhcp_reply offer{r.xid, OFFERED, SERVER};
            offer.options = lease_options(2);
            out.push_back(offer);
        }
        return out;
    };
    EXPECT_EQ(configure(":::::tc0:dhcp"), -1);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(msg_type(requests[0]), 1);
    EXPECT_EQ(msg_type(requests[1]), 3);
    EXPECT_EQ(address(), "none");
    // Nothing was configured (what the offer named stays on record).
    EXPECT_EQ(proc_net_text("pnp").rfind("#MANUAL\n", 0), 0u);
}

TEST_F(ipconfig_env, without_an_answer_six_growing_rounds_run_then_one_reopen)
{
    ASSERT_EQ(configure(":::::tc0:dhcp"), -1);
    ASSERT_EQ(requests.size(), 12u) << "six rounds, twice";
    for (const dhcp_request &r : requests)
        EXPECT_EQ(msg_type(r), 1);
    for (int half = 0; half < 2; half++) {
        const dhcp_request *q = &requests[size_t(half) * 6];
        long first = long(q[1].when - q[0].when);
        EXPECT_GE(first, 2000);
        EXPECT_LE(first, 3001);
        for (int i = 1; i < 5; i++) {
            long gap = long(q[i + 1].when - q[i].when), prev = long(q[i].when - q[i - 1].when);
            long want = prev * 7 / 4 > 30000 ? 30000 : prev * 7 / 4;
            EXPECT_NEAR(double(gap), double(want), 3.0) << "round " << i + 1;
        }
    }
    EXPECT_NE(requests[0].xid, requests[6].xid) << "the reopened device has a new transaction id";
    EXPECT_EQ(address(), "none");
    EXPECT_EQ(proc_net_text("pnp"), "#MANUAL\n");
    EXPECT_FALSE(l.a->flags & IFF_UP) << "the device is closed again";
}

TEST_F(ipconfig_env, a_rarp_reply_for_our_hardware_address_configures_the_device)
{
    const u32 server_ip = ip(10, 4, 0, 1), mine = ip(10, 4, 0, 9);
    rarp_server = [&](const u8 *req) {
        // The request: operation 3, our hardware address as sender and target, no addresses.
        EXPECT_EQ(req[6] << 8 | req[7], 3);
        EXPECT_EQ(std::memcmp(req + 8, l.a->dev_addr, 6), 0);
        EXPECT_EQ(std::memcmp(req + 18, l.a->dev_addr, 6), 0);
        const u8 other[6] = {0x02, 9, 9, 9, 9, 9};
        deliver_rarp(4, other, server_ip, ip(10, 4, 0, 66));          // for another host
        deliver_rarp(3, req + 18, server_ip, ip(10, 4, 0, 67));       // a request, not a reply
        deliver_rarp(4, req + 18, server_ip, ip(10, 4, 0, 68), 6);    // another hardware type
        deliver_rarp(4, req + 18, server_ip, mine);
    };
    ASSERT_EQ(configure(":::::tc0:rarp"), 0);
    EXPECT_TRUE(requests.empty()) << "no BOOTP with rarp";
    EXPECT_EQ(address(), "10.4.0.9/8 brd 10.255.255.255");
    EXPECT_EQ(proc_net_text("pnp"), "#PROTO: RARP\nbootserver 10.4.0.1\n");
}

TEST_F(ipconfig_env, static_forms_configure_without_traffic)
{
    struct row {
        const char *option;
        int result;
        const char *addr, *gw, *node, *nis;
    } rows[] = {
        {"10.1.2.3:::::tc0:off", 0, "10.1.2.3/8 brd 10.255.255.255", "none", "10.1.2.3", nullptr},
        {"10.0.5.7::10.0.5.1:255.255.255.0:host.example:tc0:off", 0, "10.0.5.7/24 brd 10.0.5.255", "10.0.5.1",
         "host", "example"},
        {"224.0.0.1:::::tc0:off", -1, "none", "none", nullptr, nullptr},
        {"10.0.6.7::192.168.1.1:255.255.255.0::tc0:off", -1, "10.0.6.7/24 brd 10.0.6.255", "none", nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        ic_reset_config();
        EXPECT_EQ(configure(r.option), r.result);
        EXPECT_EQ(address(), r.addr);
        EXPECT_EQ(default_gateway(), r.gw);
        if (r.node)
            EXPECT_STREQ(init_uts_ns.name.nodename, r.node);
        if (r.nis)
            EXPECT_STREQ(init_uts_ns.name.domainname, r.nis);
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(other_frames, 0u);
        EXPECT_EQ(proc_net_text("pnp"), "#MANUAL\n");
        // Undo for the next row.
        rtnl_lock();
        dev_close(l.a);
        rtnl_unlock();
        while (in_ifaddr *ifa = __in_dev_get_rtnl(l.a)->ifa_list)
            ASSERT_EQ(del_addr(l.a, ifa->ifa_local, ifa->ifa_prefixlen), 0);
    }
}

TEST_F(ipconfig_env, option_parsers_keep_their_limits)
{
    // More than ten fields: the rest is ignored; a bad address leaves its field unset.
    std::string v = "10.9.0.2:bad.addr:10.9.0.1:255.255.0.0:h:tc0:none:10.9.0.53:10.9.0.54:10.9.0.123:10.9.9.9:x";
    ip_auto_config_setup(v.data());
    EXPECT_EQ(ic.client_addr, ip(10, 9, 0, 2));
    EXPECT_EQ(ic.server_addr, IC_NONE);
    EXPECT_EQ(ic.gateway_addr, ip(10, 9, 0, 1));
    EXPECT_EQ(ic.netmask, ip(255, 255, 0, 0));
    EXPECT_STREQ(ic.requested_device, "tc0");
    EXPECT_EQ(ic.name_servers[0], ip(10, 9, 0, 53));
    EXPECT_EQ(ic.name_servers[1], ip(10, 9, 0, 54));
    EXPECT_EQ(ic.ntp_servers[0], ip(10, 9, 0, 123));
    EXPECT_EQ(ic.ntp_servers[1], IC_NONE);
    EXPECT_EQ(ic.autoconfig_enabled, 1) << "an unknown protocol word with a client address";

    struct proto_row {
        const char *value;
        int enabled, protocols;
    } protos[] = {
        {"off", 0, IC_PROTO_MASK | IC_USE_DHCP},  {"none", 0, IC_PROTO_MASK | IC_USE_DHCP},
        {"", 0, IC_PROTO_MASK | IC_USE_DHCP},     {"on", 1, IC_PROTO_MASK | IC_USE_DHCP},
        {"dhcp", 1, IC_BOOTP | IC_USE_DHCP},      {"rarp", 1, IC_RARP},
        {"both", 1, IC_PROTO_MASK},               {":::::eth1:bogus", 0, IC_PROTO_MASK | IC_USE_DHCP},
    };
    for (const proto_row &p : protos) {
        ic_reset_config();
        std::string s = p.value;
        ip_auto_config_setup(s.data());
        EXPECT_EQ(ic.autoconfig_enabled, p.enabled) << p.value;
        EXPECT_EQ(ic.protocols_enabled, p.protocols) << p.value;
    }
    ic_reset_config();
    std::string id = "dhcp,1,client-xyz";
    ip_auto_config_setup(id.data());
    EXPECT_EQ(ic.client_id[0], 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(ic.client_id + 1), "client-xyz");

    // carrier_timeout= takes any base; a bad number keeps the default.
    ic_reset_config();
    std::string t = "x";
    set_carrier_timeout(t.data());
    EXPECT_EQ(ic.carrier_timeout, 120u);
    t = "0x10";
    set_carrier_timeout(t.data());
    EXPECT_EQ(ic.carrier_timeout, 16u);
    // dhcpclass= keeps at most 252 characters.
    std::string cls(300, 'c');
    vendor_class_identifier_setup(cls.data());
    EXPECT_EQ(std::strlen(ic.vendor_class), 252u);

    // A leading server address of a root path.
    struct path_row {
        const char *in;
        u32 addr;
        const char *rest;
    } paths[] = {
        {"10.0.0.9:/export/root", ip(10, 0, 0, 9), "/export/root"},
        {"10.0.0.9", ip(10, 0, 0, 9), ""},
        {"1234.0.0.1:/x", IC_NONE, "1234.0.0.1:/x"},
        {"10.0.0:/x", IC_NONE, "10.0.0:/x"},
        {"/export", IC_NONE, "/export"},
    };
    for (const path_row &p : paths) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%s", p.in);
        EXPECT_EQ(root_nfs_parse_addr(buf), p.addr) << p.in;
        EXPECT_STREQ(buf, p.rest) << p.in;
    }
}

} // namespace
