// ARP on a test link: a scripted peer sends hand-built ARP frames to the host's end (10.0.0.1/24
// on "ta0") and reads what the host sends back.  The replies follow "arp_ignore" 0, 1, 2 and 8;
// a probe from 0.0.0.0 is answered to 0.0.0.0; "drop_gratuitous_arp" drops a gratuitous
// request before any entry changes; "arp_accept" 0 and 1 decide whether an unsolicited reply
// makes an entry (reachable when sent to the host, stale when broadcast); a second reply within
// "locktime" does not override the first unless it is gratuitous; proxy ARP on a forwarding
// device answers after the random "proxy_delay" of at most 800 ticks, but at once for a request
// sent to the host's link address or for the host's own address; a request's source follows
// "arp_announce" 0, 1 and 2; "arp_filter" answers only when the route back leaves by the
// receiving device (counting ArpFilter otherwise); /proc/net/arp lists entries
// and proxy entries in its columns; the ARP ioctls set, get and delete permanent and proxy
// entries and refuse bad requests; malformed or unacceptable frames are dropped without entry.
#include "net/unix_env.h"
#include "net/skb_env.h"
#include "net/netdev_env.h"
#include "net/ipv4_env.h"
#include "net/testlink.h"

#include "../../fs/proc/internal.h"

#include <tests/shared/user_memory.h>
#include <uapi/vorel/if.h>
#include <vorel/arp.h>
#include <vorel/delay.h>
#include <vorel/etherdevice.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/inetdevice.h>
#include <vorel/mount.h>
#include <vorel/neighbour.h>
#include <vorel/netdevice.h>
#include <vorel/read_write.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <uapi/vorel/snmp.h>
#include <vorel/task_work.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using namespace ipv4_test;

using mac = std::array<u8, 6>;
constexpr mac PEER = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x0e};
constexpr mac PEER2 = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x0f};
constexpr mac PEER3 = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x10};
constexpr mac BCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// One ARP packet as the peer builds it: the Part-independent wire layout of RFC 826.
struct arp_frame {
    mac eth_dst = BCAST;
    u16 hrd = 1, pro = 0x0800;
    u8 hln = 6, pln = 4;
    u16 op = 1;
    mac sha = PEER;
    u32 sip = 0;
    mac tha = {};
    u32 tip = 0;
    int truncate = 0; // bytes cut off the end
};

std::vector<u8> wire(const arp_frame &f, const net_device *to)
{
    std::vector<u8> b;
    b.insert(b.end(), f.eth_dst.begin(), f.eth_dst.end());
    b.insert(b.end(), PEER.begin(), PEER.end());
    b.push_back(0x08);
    b.push_back(0x06);
    b.push_back(u8(f.hrd >> 8));
    b.push_back(u8(f.hrd));
    b.push_back(u8(f.pro >> 8));
    b.push_back(u8(f.pro));
    b.push_back(f.hln);
    b.push_back(f.pln);
    b.push_back(u8(f.op >> 8));
    b.push_back(u8(f.op));
    auto hw = [&](const mac &m) {
        for (unsigned i = 0; i < f.hln; i++)
            b.push_back(i < 6 ? m[i] : 0);
    };
    auto ip4 = [&](u32 a) {
        const u8 *p = reinterpret_cast<const u8 *>(&a);
        for (unsigned i = 0; i < f.pln; i++)
            b.push_back(i < 4 ? p[i] : 0);
    };
    hw(f.sha);
    ip4(f.sip);
    hw(f.tha);
    ip4(f.tip);
    (void)to;
    b.resize(b.size() - size_t(f.truncate));
    return b;
}

// A decoded ARP packet the host sent.
struct sent_arp {
    mac eth_dst;
    u16 op;
    mac sha, tha;
    u32 sip, tip;
};

struct arp_env : netdev_env {
    net *na = nullptr, *nb = nullptr;
    testlink::link l;
    std::vector<sent_arp> sent;

    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ipv4();
        skb_test::ensure_skb_caches();
    }

    // The link ta0 (in na, 10.0.0.1/24) to tb0 (in nb), the host's ARP frames captured.
    void make_link(net *n)
    {
        na = n;
        nb = new_net();
        ASSERT_FALSE(IS_ERR(nb));
        l.a_to_b.hook = [this](const skbuff *skb) {
            const u8 *d = skb->data;
            if (skb->len >= 42 && d[12] == 0x08 && d[13] == 0x06) {
                sent_arp s;
                std::memcpy(s.eth_dst.data(), d, 6);
                s.op = u16(d[20] << 8 | d[21]);
                std::memcpy(s.sha.data(), d + 22, 6);
                std::memcpy(&s.sip, d + 28, 4);
                std::memcpy(s.tha.data(), d + 32, 6);
                std::memcpy(&s.tip, d + 38, 4);
                sent.push_back(s);
            }
            return testlink::verdict::drop;
        };
        ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0);
        ASSERT_EQ(add_addr(l.a, ip(10, 0, 0, 1), 24), 0);
    }
    void drop_link()
    {
        testlink::destroy(l);
        if (nb && !IS_ERR(nb))
            put_net(nb);
    }

    in_device *idev() { return __in_dev_get_rtnl(l.a); }
    void conf(int index, int v) { IN_DEV_CONF_SET(idev(), index, v); }

    // The peer sends f; the host's receive path runs to completion.
    void peer_sends(const arp_frame &f)
    {
        std::vector<u8> b = wire(f, l.a);
        skbuff *skb = alloc_skb(unsigned(b.size()) + 64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
        skb_reset_mac_header(skb);
        skb_reset_network_header(skb);
        skb->dev = l.b;
        skb->protocol = cpu_to_be16(0x0806);
        local_bh_disable();
        dev_queue_xmit(skb);
        local_bh_enable();
    }

    // The entry for addr on ta0: its state, and its address in *ha (0: no entry).
    u8 entry(u32 addr, mac *ha = nullptr)
    {
        neighbour *n = neigh_lookup(&arp_tbl, &addr, l.a);
        if (!n)
            return 0;
        u8 st = n->nud_state;
        if (ha)
            std::memcpy(ha->data(), n->ha, 6);
        neigh_release(n);
        return st;
    }

    std::vector<sent_arp> replies()
    {
        std::vector<sent_arp> r;
        for (const sent_arp &s : sent)
            if (s.op == 2)
                r.push_back(s);
        return r;
    }

    mac host_mac()
    {
        mac m;
        std::memcpy(m.data(), l.a->dev_addr, 6);
        return m;
    }
    mac host_eth() { return host_mac(); }
};

// ---- replies --------------------------------------------------------------------------------------

TEST_F(arp_env, replies_follow_arp_ignore)
{
    in_own_net([&](net *n) {
        make_link(n);
        struct row {
            int mode;
            u32 sip;
            bool answered;
        } rows[] = {
            {0, ip(10, 9, 9, 9), true},  // any local address
            {1, ip(10, 9, 9, 9), true},  // the target is on ta0, the sender elsewhere
            {2, ip(10, 9, 9, 9), false}, // the sender must be on one of ta0's subnets
            {2, ip(10, 0, 0, 2), true},
            {8, ip(10, 0, 0, 2), false}, // never
        };
        for (const row &r : rows) {
            conf(IPV4_DEVCONF_ARP_IGNORE, r.mode);
            sent.clear();
            arp_frame f;
            f.sip = r.sip;
            f.tip = ip(10, 0, 0, 1);
            peer_sends(f);
            std::vector<sent_arp> got = replies();
            ASSERT_EQ(got.size(), r.answered ? 1u : 0u) << "arp_ignore " << r.mode << " from " << dotted(r.sip);
            if (r.answered) {
                // The reply goes to the asker with the host's address for the target.
                EXPECT_EQ(got[0].eth_dst, PEER);
                EXPECT_EQ(got[0].sha, host_mac());
                EXPECT_EQ(got[0].sip, ip(10, 0, 0, 1));
                EXPECT_EQ(got[0].tha, PEER);
                EXPECT_EQ(got[0].tip, r.sip);
            }
        }
        drop_link();
    });
}

TEST_F(arp_env, a_probe_from_no_address_is_answered_to_no_address)
{
    in_own_net([&](net *n) {
        make_link(n);
        arp_frame f;
        f.sip = 0;
        f.tip = ip(10, 0, 0, 1);
        peer_sends(f);
        std::vector<sent_arp> got = replies();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tip, 0u);
        EXPECT_EQ(got[0].sip, ip(10, 0, 0, 1));
        EXPECT_EQ(got[0].tha, PEER);
        // A probe for an address that is not ours is not answered.
        sent.clear();
        f.tip = ip(10, 0, 0, 44);
        peer_sends(f);
        EXPECT_TRUE(replies().empty());
        EXPECT_EQ(entry(0), 0) << "a probe teaches nothing";
        drop_link();
    });
}

// ---- learning ---------------------------------------------------------------------------------------

TEST_F(arp_env, a_gratuitous_request_is_dropped_before_any_entry_changes)
{
    in_own_net([&](net *n) {
        make_link(n);
        conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
        arp_frame f;
        f.sip = f.tip = ip(10, 0, 0, 5);
        conf(IPV4_DEVCONF_DROP_GRATUITOUS_ARP, 1);
        peer_sends(f);
        EXPECT_EQ(entry(ip(10, 0, 0, 5)), 0);
        conf(IPV4_DEVCONF_DROP_GRATUITOUS_ARP, 0);
        peer_sends(f);
        EXPECT_EQ(entry(ip(10, 0, 0, 5)), NUD_STALE) << "a gratuitous request makes a stale entry under arp_accept 1";
        drop_link();
    });
}

TEST_F(arp_env, unsolicited_replies_make_entries_only_under_arp_accept)
{
    in_own_net([&](net *n) {
        make_link(n);
        struct row {
            int accept;
            bool to_host; // sent to the host's link address, else broadcast
            u32 sip;
            u8 state;
        } rows[] = {
            {0, true, ip(10, 0, 0, 7), 0},
            {1, true, ip(10, 0, 0, 8), NUD_REACHABLE},
            {1, false, ip(10, 0, 0, 9), NUD_STALE},
        };
        for (const row &r : rows) {
            conf(IPV4_DEVCONF_ARP_ACCEPT, r.accept);
            arp_frame f;
            f.op = 2;
            f.eth_dst = r.to_host ? host_eth() : BCAST;
            f.sip = r.sip;
            f.tip = ip(10, 0, 0, 1);
            f.tha = host_mac();
            peer_sends(f);
            mac ha = {};
            EXPECT_EQ(entry(r.sip, &ha), r.state) << dotted(r.sip);
            if (r.state)
                EXPECT_EQ(ha, PEER);
        }
        EXPECT_TRUE(replies().empty()) << "replies are not answered";
        drop_link();
    });
}

TEST_F(arp_env, a_second_reply_within_locktime_overrides_only_when_gratuitous)
{
    in_own_net([&](net *n) {
        make_link(n);
        conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
        const u32 peer = ip(10, 0, 0, 7);
        auto reply = [&](const mac &from, bool gratuitous) {
            arp_frame f;
            f.op = 2;
            f.eth_dst = host_eth();
            f.sha = from;
            f.sip = peer;
            f.tip = gratuitous ? peer : ip(10, 0, 0, 1);
            f.tha = gratuitous ? from : host_mac();
            peer_sends(f);
        };
        mac ha;
        reply(PEER, false);
        ASSERT_EQ(entry(peer, &ha), NUD_REACHABLE);
        EXPECT_EQ(ha, PEER);
        reply(PEER2, false);
        entry(peer, &ha);
        EXPECT_EQ(ha, PEER) << "within the 1000 ticks of locktime the first answer stands";
        reply(PEER2, true);
        entry(peer, &ha);
        EXPECT_EQ(ha, PEER2) << "a gratuitous reply overrides within locktime";
        msleep(1100);
        reply(PEER3, false);
        entry(peer, &ha);
        EXPECT_EQ(ha, PEER3) << "after locktime a reply overrides";
        drop_link();
    });
}

// ---- requests and filtering --------------------------------------------------------------------------

TEST_F(arp_env, request_sources_follow_arp_announce)
{
    in_own_net([&](net *n) {
        make_link(n);
        ASSERT_EQ(add_addr(l.a, ip(192, 168, 5, 1), 24), 0);
        // A packet from 192.168.5.1 waits for 10.0.0.77 (not in 192.168.5.0/24).
        struct row {
            int announce;
            u32 target, sip;
        } rows[] = {
            {0, ip(10, 0, 0, 77), ip(192, 168, 5, 1)}, // any local source of the packet
            {1, ip(10, 0, 0, 78), ip(10, 0, 0, 1)},    // only one on the target's subnet
            {1, ip(192, 168, 5, 79), ip(192, 168, 5, 1)},
            {2, ip(10, 0, 0, 80), ip(10, 0, 0, 1)},    // always the device's own choice
        };
        for (const row &r : rows) {
            conf(IPV4_DEVCONF_ARP_ANNOUNCE, r.announce);
            sent.clear();
            skbuff *skb = alloc_skb(128, GFP_KERNEL);
            skb_reserve(skb, 32);
            skb_reset_network_header(skb);
            u8 *h = skb_put(skb, 20);
            std::memset(h, 0, 20);
            h[0] = 0x45;
            const u32 src = ip(192, 168, 5, 1);
            std::memcpy(h + 12, &src, 4);
            std::memcpy(h + 16, &r.target, 4);
            skb->dev = l.a;
            neighbour *nb_ = __neigh_create(&arp_tbl, &r.target, l.a, true);
            ASSERT_FALSE(IS_ERR(nb_));
            local_bh_disable();
            neigh_event_send(nb_, skb);
            local_bh_enable();
            neigh_release(nb_);
            ASSERT_EQ(sent.size(), 1u) << "announce " << r.announce;
            EXPECT_EQ(sent[0].op, 1);
            EXPECT_EQ(sent[0].eth_dst, BCAST) << "a first request is broadcast";
            EXPECT_EQ(sent[0].tip, r.target);
            EXPECT_EQ(dotted(sent[0].sip), dotted(r.sip)) << "announce " << r.announce << " for " << dotted(r.target);
        }
        drop_link();
    });
}

TEST_F(arp_env, arp_filter_answers_only_when_the_route_back_uses_the_device)
{
    in_own_net([&](net *n) {
        make_link(n);
        testdev::config cfg;
        cfg.ether = true;
        net_device *other = add_dev(na, cfg, "t1");
        ASSERT_NE(other, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(other, nullptr), 0);
        rtnl_unlock();
        ASSERT_EQ(add_addr(other, ip(10, 9, 0, 1), 24), 0);
        conf(IPV4_DEVCONF_ARPFILTER, 1);
        struct row {
            u32 sip;
            bool answered;
        } rows[] = {{ip(10, 0, 0, 2), true}, {ip(10, 9, 0, 5), false}};
        for (const row &r : rows) {
            sent.clear();
            u64 filtered = net_mib(na)->net_statistics->mibs[EXT_MIB_ARPFILTER];
            arp_frame f;
            f.sip = r.sip;
            f.tip = ip(10, 0, 0, 1);
            peer_sends(f);
            EXPECT_EQ(replies().size(), r.answered ? 1u : 0u) << dotted(r.sip);
            EXPECT_EQ(net_mib(na)->net_statistics->mibs[EXT_MIB_ARPFILTER], filtered + (r.answered ? 0 : 1));
        }
        remove_dev(other);
        drop_link();
    });
}

// ---- proxy ARP --------------------------------------------------------------------------------------

TEST_F(arp_env, proxy_arp_answers_after_the_proxy_delay_or_at_once)
{
    in_own_net([&](net *n) {
        make_link(n);
        testdev::config cfg;
        cfg.ether = true;
        net_device *other = add_dev(na, cfg, "t1");
        ASSERT_NE(other, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(other, nullptr), 0);
        rtnl_unlock();
        ASSERT_EQ(add_addr(other, ip(10, 9, 0, 1), 24), 0);
        conf(IPV4_DEVCONF_FORWARDING, 1);
        conf(IPV4_DEVCONF_PROXY_ARP, 1);
        ASSERT_EQ(neigh_var(idev()->arp_parms, NEIGH_VAR_PROXY_DELAY), 800);

        // A broadcast request for an address behind t1: not at once, within 800 ticks.
        arp_frame f;
        f.sip = ip(10, 0, 0, 2);
        f.tip = ip(10, 9, 0, 5);
        peer_sends(f);
        EXPECT_TRUE(replies().empty()) << "a broadcast request waits in the proxy queue";
        msleep(810);
        std::vector<sent_arp> got = replies();
        ASSERT_EQ(got.size(), 1u) << "answered within the proxy delay";
        EXPECT_EQ(got[0].sip, ip(10, 9, 0, 5));
        EXPECT_EQ(got[0].sha, host_mac()) << "the host answers for the address";
        EXPECT_EQ(got[0].tip, ip(10, 0, 0, 2));

        // Sent to the host's link address: at once.
        sent.clear();
        f.eth_dst = host_eth();
        f.tip = ip(10, 9, 0, 6);
        peer_sends(f);
        got = replies();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sip, ip(10, 9, 0, 6));

        // The host's own address: at once, also broadcast.
        sent.clear();
        f.eth_dst = BCAST;
        f.tip = ip(10, 0, 0, 1);
        peer_sends(f);
        EXPECT_EQ(replies().size(), 1u);

        // Without proxy_arp an address behind t1 is not answered.
        sent.clear();
        conf(IPV4_DEVCONF_PROXY_ARP, 0);
        f.tip = ip(10, 9, 0, 7);
        peer_sends(f);
        msleep(810);
        EXPECT_TRUE(replies().empty());
        remove_dev(other);
        drop_link();
    });
}

// ---- /proc/net/arp and the ioctls ----------------------------------------------------------------------

std::string proc_net_text(const char *name)
{
    static vfsmount *proc = kern_mount(&proc_fs_type);
    path root = {proc, proc->mnt_root};
    std::string p = std::string("self/net/") + name;
    struct file *f = file_open_root(&root, p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "<error " + std::to_string(PTR_ERR(f)) + ">";
    std::string buf(65536, '\0');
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

// An ioctl record in user memory, and read back.
void *uplace(const arpreq &r) { return test_user::place(&r, sizeof(r)); }
arpreq uread(const void *u)
{
    arpreq r;
    std::string b = test_user::read(u, sizeof(r));
    std::memcpy(&r, b.data(), sizeof(r));
    return r;
}

arpreq request(u32 addr, int flags, const char *dev, u16 ha_family = 1, const mac &ha = PEER)
{
    arpreq r = {};
    r.arp_pa.sa_family = 2;
    std::memcpy(r.arp_pa.sa_data + 2, &addr, 4);
    r.arp_ha.sa_family = ha_family;
    std::memcpy(r.arp_ha.sa_data, ha.data(), 6);
    r.arp_flags = flags;
    std::snprintf(r.arp_dev, sizeof(r.arp_dev), "%s", dev);
    return r;
}

// The line the listing's format gives an entry (built here from the columns).
std::string arp_line(const char *addr, unsigned type, unsigned flags, const char *hw, const char *dev)
{
    char b[160];
    std::snprintf(b, sizeof(b), "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", addr, type, flags, hw, dev);
    return b;
}

TEST_F(arp_env, ioctls_set_get_and_delete_entries_that_the_listing_shows)
{
    in_own_net([&](net *n) {
        make_link(n);
        const std::string header = "IP address       HW type     Flags       HW address            Mask     Device\n";
        EXPECT_EQ(proc_net_text("arp"), header) << "no entry yet";

        // A permanent entry: flags 0x6, the 6-byte address in 17 columns.
        arpreq r = request(ip(10, 0, 0, 50), ATF_PERM | ATF_COM, "ta0");
        EXPECT_EQ(arp_ioctl(na, SIOCSARP, uplace(r)), 0);
        EXPECT_EQ(entry(ip(10, 0, 0, 50)), NUD_PERMANENT);
        arpreq g = request(ip(10, 0, 0, 50), 0, "ta0", 0, mac{});
        void *ug = uplace(g);
        ASSERT_EQ(arp_ioctl(na, SIOCGARP, ug), 0);
        g = uread(ug);
        EXPECT_EQ(g.arp_flags, 0x6);
        EXPECT_EQ(g.arp_ha.sa_family, 1);
        EXPECT_EQ(std::memcmp(g.arp_ha.sa_data, PEER.data(), 6), 0);
        EXPECT_STREQ(g.arp_dev, "ta0");

        // A stale one without the permanent flag, and a proxy entry for one address.
        r = request(ip(10, 0, 0, 51), ATF_COM, "ta0", 1, PEER2);
        EXPECT_EQ(arp_ioctl(na, SIOCSARP, uplace(r)), 0);
        EXPECT_EQ(entry(ip(10, 0, 0, 51)), NUD_STALE);
        r = request(ip(10, 0, 0, 99), ATF_PUBL | ATF_NETMASK, "ta0");
        u32 ones = 0xffffffffu;
        std::memcpy(r.arp_netmask.sa_data + 2, &ones, 4);
        EXPECT_EQ(arp_ioctl(na, SIOCSARP, uplace(r)), 0);
        EXPECT_NE(pneigh_lookup(&arp_tbl, na, &r.arp_pa.sa_data[2], l.a), nullptr);

        std::string text = proc_net_text("arp");
        EXPECT_EQ(text.rfind(header, 0), 0u) << text;
        EXPECT_NE(text.find(arp_line("10.0.0.50", 1, 6, "02:aa:bb:cc:dd:0e", "ta0")), std::string::npos) << text;
        EXPECT_NE(text.find(arp_line("10.0.0.51", 1, 2, "02:aa:bb:cc:dd:0f", "ta0")), std::string::npos) << text;
        EXPECT_NE(text.find(arp_line("10.0.0.99", 1, 0xc, "00:00:00:00:00:00", "ta0")), std::string::npos) << text;

        // A zero netmask turns proxy ARP on and off for the device.
        r = request(ip(10, 0, 0, 0), ATF_PUBL | ATF_NETMASK, "ta0");
        EXPECT_EQ(arp_ioctl(na, SIOCSARP, uplace(r)), 0);
        EXPECT_EQ(IN_DEV_CONF_GET(idev(), IPV4_DEVCONF_PROXY_ARP), 1);
        EXPECT_EQ(arp_ioctl(na, SIOCDARP, uplace(r)), 0);
        EXPECT_EQ(IN_DEV_CONF_GET(idev(), IPV4_DEVCONF_PROXY_ARP), 0);

        // Deleting: the entry goes; a second delete finds none.
        r = request(ip(10, 0, 0, 50), 0, "ta0");
        EXPECT_EQ(arp_ioctl(na, SIOCDARP, uplace(r)), 0);
        EXPECT_EQ(entry(ip(10, 0, 0, 50)), 0);
        EXPECT_EQ(arp_ioctl(na, SIOCDARP, uplace(r)), -ENXIO);
        EXPECT_EQ(arp_ioctl(na, SIOCGARP, uplace(g)), -ENXIO);
        r = request(ip(10, 0, 0, 99), ATF_PUBL | ATF_NETMASK, "ta0");
        std::memcpy(r.arp_netmask.sa_data + 2, &ones, 4);
        EXPECT_EQ(arp_ioctl(na, SIOCDARP, uplace(r)), 0);
        EXPECT_EQ(pneigh_lookup(&arp_tbl, na, &r.arp_pa.sa_data[2], l.a), nullptr);
        drop_link();
    });
}

TEST_F(arp_env, ioctls_refuse_bad_requests)
{
    in_own_net([&](net *n) {
        make_link(n);
        struct row {
            const char *what;
            unsigned cmd;
            arpreq r;
            int err;
        } rows[] = {
            {"a family other than AF_INET", SIOCSARP, request(ip(10, 0, 0, 60), ATF_COM, "ta0"), -EPFNOSUPPORT},
            {"an unknown device", SIOCSARP, request(ip(10, 0, 0, 60), ATF_COM, "nosuch0"), -ENODEV},
            {"a hardware family not the device's", SIOCSARP, request(ip(10, 0, 0, 60), ATF_COM, "ta0", 772), -EINVAL},
            {"a netmask without publishing", SIOCSARP, request(ip(10, 0, 0, 60), ATF_NETMASK, "ta0"), -EINVAL},
            {"get without a device", SIOCGARP, request(ip(10, 0, 0, 60), 0, ""), -ENODEV},
            {"get of a complete request of another family", SIOCGARP, request(ip(10, 0, 0, 60), ATF_COM, "ta0", 772),
             -EINVAL},
            {"get of an address without entry", SIOCGARP, request(ip(10, 0, 0, 60), 0, "ta0"), -ENXIO},
            {"another command", 0x8956, request(ip(10, 0, 0, 60), 0, "ta0"), -EINVAL},
        };
        rows[0].r.arp_pa.sa_family = 10;
        for (row &r : rows)
            EXPECT_EQ(arp_ioctl(na, r.cmd, uplace(r.r)), r.err) << r.what;
        EXPECT_EQ(arp_ioctl(na, SIOCSARP, test_user::unmapped()), -EFAULT);
        // A published netmask must be 0 or all ones.
        arpreq r = request(ip(10, 0, 0, 60), ATF_PUBL | ATF_NETMASK, "ta0");
        u32 half = ip(255, 255, 0, 0);
        std::memcpy(r.arp_netmask.sa_data + 2, &half, 4);
        EXPECT_EQ(arp_ioctl(na, SIOCSARP, uplace(r)), -EINVAL);
        EXPECT_EQ(entry(ip(10, 0, 0, 60)), 0) << "nothing was stored";
        drop_link();
    });
}

// ---- malformed frames ---------------------------------------------------------------------------------

TEST_F(arp_env, malformed_or_unacceptable_frames_are_dropped_without_entry)
{
    in_own_net([&](net *n) {
        make_link(n);
        conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
        // An unsolicited reply to the host, which arp_accept 1 would learn, spoilt one way each.
        u32 next = 20;
        auto good = [&]() {
            arp_frame f;
            f.op = 2;
            f.eth_dst = host_eth();
            f.sip = ip(10, 0, 0, u8(next++));
            f.tip = ip(10, 0, 0, 1);
            f.tha = host_mac();
            return f;
        };
        struct row {
            const char *what;
            void (*spoil)(arp_frame &f);
        } rows[] = {
            {"hardware type 16 on Ethernet", [](arp_frame &f) { f.hrd = 16; }},
            {"protocol 0x86dd", [](arp_frame &f) { f.pro = 0x86dd; }},
            {"operation 3", [](arp_frame &f) { f.op = 3; }},
            {"hardware length 4 on Ethernet", [](arp_frame &f) { f.hln = 4; }},
            {"protocol length 6", [](arp_frame &f) { f.pln = 6; }},
            {"shorter than the device's packet", [](arp_frame &f) { f.truncate = 3; }},
            {"a multicast sender", [](arp_frame &f) { f.sip = ip(224, 0, 0, 5); }},
            {"a loopback sender", [](arp_frame &f) { f.sip = ip(127, 0, 0, 5); }},
            {"a multicast target", [](arp_frame &f) { f.tip = ip(224, 0, 0, 6); }},
        };
        for (const row &r : rows) {
            arp_frame f = good();
            r.spoil(f);
            u32 sip = f.sip;
            peer_sends(f);
            EXPECT_EQ(entry(sip), 0) << r.what;
            // The same frame spoilt as a request for the host's address draws no reply either.
            sent.clear();
            f.op = f.op == 2 ? 1 : f.op;
            peer_sends(f);
            EXPECT_TRUE(replies().empty()) << r.what;
        }
        // The unspoilt frame is learnt.
        arp_frame f = good();
        peer_sends(f);
        EXPECT_EQ(entry(f.sip), NUD_REACHABLE);
        drop_link();
    });
}

} // namespace
