// IPv4 multicast on the real device and socket code: the groups of an Ethernet test device and
// the IGMP reports it sends (read back off the wire and decoded here), queries of every version
// handed to the receive handler, the socket memberships with their source filters, and the
// level-0 options, control messages, error queue and router-alert chain of IPv4 socks.
// The helpers that call the C library unqualified come before the kernel headers.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"
#include "net/neigh_env.h"
#include "cred/cred_env.h"
#include <uapi/vorel/in_sockopt.h>
#include <uapi/vorel/socket.h>
#include <vorel/errno.h>
#include <vorel/igmp.h>
#include <vorel/inet_sock.h>
#include <vorel/inetdevice.h>
#include <vorel/ip.h>
#include <vorel/ip_sockglue.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>
#include <vorel/scm.h>
#include <vorel/skbuff_zc.h>
#include <vorel/uio.h>
#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using namespace sock_test;

// ---- frames on the wire, decoded independently ----------------------------------------------------

struct grec {
    // Record types as version 3 reports number them: the tests below expect 4 (change to exclude)
    // after a join and 3 (change to include) after a leave.
    u8 type;
    u32 group; // network order
    std::vector<u32> sources;
};

// Addresses and groups stay in network order, so they compare directly with wire_addr values; the
// 16-bit fields are converted to host numbers. Checksum results are recorded rather than enforced,
// so a test can assert on them.
struct igmp_frame {
    u32 ip_src, ip_dst;
    u8 ihl, tos, ttl, proto;
    u16 frag;
    u16 id;
    bool ip_csum_ok;
    std::vector<u8> options;
    u8 type, code;
    bool csum_ok;
    u32 group;           // versions 1 and 2
    std::vector<grec> records; // version 3
};

// Copies the bytes as they lie, which keeps network order and puts no alignment demand on p.
u32 rd32(const u8 *p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
u16 rd16be(const u8 *p) { return u16(p[0] << 8 | p[1]); }

// Decodes an Ethernet frame carrying an IGMP message; false for anything else.
bool decode(const std::vector<u8> &f, igmp_frame *out)
{
    // 34 bytes cover the Ethernet header and the smallest IPv4 header. The size is tested first,
    // so the type bytes at 12 and 13 are read only when they exist.
    if (f.size() < 14 + 20 || rd16be(&f[12]) != 0x0800)
        return false;
    const u8 *ip = &f[14];
    unsigned ihl = ip[0] & 15;
    // Protocol 2 is IGMP, and 8 bytes is its smallest message. With a 24-byte IP header (ihl 6)
    // the frame must hold at least 14 + 24 + 8 = 46 bytes.
    if (ip[9] != 2 || f.size() < 14 + ihl * 4 + 8)
        return false;
    out->ihl = u8(ihl);
    out->tos = ip[1];
    out->id = rd16be(ip + 4);
    out->frag = rd16be(ip + 6);
    out->ttl = ip[8];
    out->proto = ip[9];
    out->ip_src = rd32(ip + 12);
    out->ip_dst = rd32(ip + 16);
    // Summing a header together with its own checksum field gives 0 when the checksum is right, so
    // the field need not be cut out first.
    out->ip_csum_ok = model_csum(ip, ihl * 4) == 0;
    out->options.assign(ip + 20, ip + ihl * 4);
    unsigned tot = rd16be(ip + 2);
    const u8 *g = ip + ihl * 4;
    // The message length comes from the IP total length, not the frame size, so padding at the end
    // of a short Ethernet frame stays out of the checksum.
    unsigned glen = tot - ihl * 4;
    out->type = g[0];
    out->code = g[1];
    out->csum_ok = model_csum(g, glen) == 0;
    // In a version 3 report these four bytes are the reserved field and the record count, so group
    // has a meaning only for the older types.
    out->group = rd32(g + 4);
    out->records.clear();
    // A version 3 report has its record count at byte 6 and its first record at byte 8.
    if (g[0] == 0x22) {
        unsigned n = rd16be(g + 6), at = 8;
        for (unsigned i = 0; i < n; i++) {
            grec r;
            r.type = g[at];
            unsigned ns = rd16be(g + at + 2);
            r.group = rd32(g + at + 4);
            for (unsigned s = 0; s < ns; s++)
                r.sources.push_back(rd32(g + at + 8 + 4 * s));
            // A record is 8 bytes plus 4 for each source, so one with two sources moves the
            // position on by 16.
            at += 8 + 4 * ns;
            out->records.push_back(r);
        }
    }
    return true;
}

// The transmit callback gets no fixture pointer, so the running fixture publishes its frame list
// here. While it is null, sent frames are not recorded.
std::vector<std::vector<u8>> *g_wire;

void capture(net_device *, skbuff *skb)
{
    // The bytes are copied, so a recorded frame does not depend on the skb after the callback
    // returns.
    if (g_wire)
        g_wire->emplace_back(skb->data, skb->data + skb->len);
}

// An IGMP message as received on dev: the IP header is already taken off, as local delivery
// leaves it.
skbuff *igmp_in(net_device *dev, std::vector<u8> msg, bool fix_csum = true, u8 pkttype = PACKET_MULTICAST)
{
    // The checksum covers its own field, which must therefore be zero while the sum is taken. A
    // message under 4 bytes has no such field and goes in as it is.
    if (fix_csum && msg.size() >= 4) {
        msg[2] = msg[3] = 0;
        u16 c = model_csum(msg.data(), unsigned(msg.size()));
        msg[2] = u8(c >> 8);
        msg[3] = u8(c);
    }
    dgram d;
    d.proto = 2;
    d.ttl = 1;
    d.saddr = wire_addr(10, 0, 0, 9);
    d.daddr = wire_addr(224, 0, 0, 1);
    d.payload = msg;
    skbuff *skb = rx_packet(dgram_bytes(d), dev);
    skb->iif = dev->ifindex;
    skb->pkttype = pkttype;
    IPCB(skb)->iif = dev->ifindex;
    // The offset counts from the current data pointer, so it has to be set before the pull. The
    // header built here has no options, hence 20 bytes.
    skb_set_transport_header(skb, 20);
    skb_pull(skb, 20);
    return skb;
}

// The argument is already in network order; its bytes are taken over unchanged.
std::vector<u8> be32b(u32 wire)
{
    std::vector<u8> v(4);
    std::memcpy(v.data(), &wire, 4);
    return v;
}

// Builds a query with a zero checksum that igmp_in fills in. The version follows from length and
// code: 8 bytes with code 0 is version 1, 8 bytes with another code is version 2, and a tail of 4
// or more bytes makes it version 3. The tail {0x02, 125, 0, 0} means robustness 2, interval 125
// seconds and no sources.
std::vector<u8> query(u8 code, u32 group, std::vector<u8> v3tail = {})
{
    std::vector<u8> m = {0x11, code, 0, 0};
    auto g = be32b(group);
    m.insert(m.end(), g.begin(), g.end());
    m.insert(m.end(), v3tail.begin(), v3tail.end());
    return m;
}

struct igmp_env : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    in_device *in_dev = nullptr;
    std::vector<std::vector<u8>> wire;

    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        cfg.ether = true;
        cfg.xmit = true;
        cfg.on_xmit = capture;
        // Set before the device exists, so frames sent while it comes up are recorded too. Tests
        // that count reports discard those first.
        g_wire = &wire;
        dev = net_test::add_dev(&init_net, cfg, "mc%d");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        // The pointer is borrowed, and the tests use it until TearDown removes the device.
        in_dev = __in_dev_get_rtnl(dev);
        rtnl_unlock();
        ASSERT_NE(in_dev, nullptr);
        // The address is what the reports carry as their source, and what socket options that name
        // the interface by address look up.
        ASSERT_EQ(ipv4_test_add_addr(), 0);
    }
    void TearDown() override
    {
        // Recording stops first, so what the device sends while it is being removed is not
        // collected.
        g_wire = nullptr;
        // init_net is shared by all the tests, and a failed assertion can leave a test before it
        // puts the setting back itself.
        init_net.ipv4.sysctl_igmp_llm_reports = 1;
        cred_test::restore_init_creds();
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
    // Gives the device its address under RTNL; returns 0 or a negative errno, with -ENOBUFS when
    // no entry could be allocated.
    int ipv4_test_add_addr()
    {
        rtnl_lock();
        in_ifaddr *ifa = inet_alloc_ifa(in_dev);
        int err = -ENOBUFS;
        if (ifa) {
            // Equal local and peer addresses describe an ordinary subnet address rather than a
            // point-to-point one. The prefix length and the mask below must agree.
            ifa->ifa_local = ifa->ifa_address = wire_addr(10, 0, 0, 1);
            ifa->ifa_prefixlen = 24;
            ifa->ifa_mask = inet_make_mask(24);
            ifa->ifa_flags = IFA_F_PERMANENT;
            // The tests move the clock far ahead, so the address gets lifetimes that do not run
            // out.
            ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
            std::snprintf(ifa->ifa_label, sizeof(ifa->ifa_label), "%s", dev->name);
            err = inet_insert_ifa(ifa);
        }
        rtnl_unlock();
        return err;
    }
    // Joins at device level, with no socket involved: an exclude-mode membership with no sources,
    // which accepts every sender. The call needs RTNL, and a matching leave() takes the user count
    // down again.
    void join(u32 g)
    {
        rtnl_lock();
        ip_mc_inc_group(in_dev, g);
        rtnl_unlock();
    }
    void leave(u32 g)
    {
        rtnl_lock();
        ip_mc_dec_group(in_dev, g);
        rtnl_unlock();
    }
    // Looks the group up in the device's own list; null means it is not joined. The pointer is
    // borrowed and must not be used after the group is left.
    in_mc_group *group(u32 g)
    {
        for (in_mc_group *im = in_dev->mc_list; im; im = im->next_rcu)
            if (im->multiaddr == g)
                return im;
        return nullptr;
    }
    // The IGMP messages sent since the last call.
    std::vector<igmp_frame> sent()
    {
        std::vector<igmp_frame> out;
        for (auto &f : wire) {
            igmp_frame d;
            if (decode(f, &d))
                out.push_back(d);
        }
        // Frames that did not decode as IGMP are thrown away as well. A bare call to sent() is how
        // tests discard earlier traffic.
        wire.clear();
        return out;
    }
    // Lets the clock run until the armed timer has fired (the wheel may run it a little after
    // its expiry): it is no longer pending, or pending again for a later expiry.
    void fire(timer_list *t)
    {
        ASSERT_TRUE(timer_pending(t));
        // The expiry is remembered because a handler may re-arm its timer: pending with a
        // different expiry still means that it ran.
        unsigned long when = t->expires;
        neigh_test::advance_to(when);
        // The clock moves one tick at a time, so a timer that re-arms itself is not run a second
        // time by mistake. A timer due at 1000 that the wheel runs at 1003 takes three steps; 4096
        // bounds the wait.
        for (int i = 0; i < 4096 && timer_pending(t) && t->expires == when; i++)
            neigh_test::advance_to(jiffies + 1);
        ASSERT_TRUE(!timer_pending(t) || t->expires != when);
    }
    // Goes one tick beyond t.
    void run_to(unsigned long t) { neigh_test::advance_to(t + 1); }
    void receive(std::vector<u8> msg, bool fix = true, u8 pkttype = PACKET_MULTICAST)
    {
        // Reproduces the context of real reception, an RCU read section with bottom halves off.
        // igmp_rcv takes over the skb, so nothing is freed here.
        rcu_read_lock();
        local_bh_disable();
        igmp_rcv(igmp_in(dev, std::move(msg), fix, pkttype));
        local_bh_enable();
        rcu_read_unlock();
    }
};

// The literal holds the bytes e0 00 00 01 as a little-endian host reads them; the first test
// checks it against wire_addr.
constexpr u32 ALL_HOSTS = 0x010000e0u; // 224.0.0.1 in network order on the host
u32 G(u8 a, u8 b, u8 c, u8 d) { return wire_addr(a, b, c, d); }

// ---- device level ----------------------------------------------------------------------------------

TEST_F(igmp_env, a_device_that_comes_up_joins_all_hosts_without_reporting_it)
{
    // Nothing in the test joined this group: opening the device did, which accounts for its one
    // user.
    in_mc_group *im = group(G(224, 0, 0, 1));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->users, 1);
    EXPECT_EQ(in_dev->mc_count, 1);
    // Membership of all-hosts is implied for every multicast host and is not announced, so neither
    // the interface timer nor the group timer may be armed.
    EXPECT_FALSE(timer_pending(&in_dev->mr_ifc_timer));
    EXPECT_FALSE(timer_pending(&im->timer));
    // Well beyond the two ticks after which a reported join sends its first message, so silence
    // here means that no report was due.
    run_to(jiffies + 20);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ALL_HOSTS, G(224, 0, 0, 1));
}

TEST_F(igmp_env, an_exclude_join_reports_change_records_qrv_times_and_the_leave_sends_them_from_the_tomb)
{
    sent();
    unsigned long before = jiffies;
    join(G(239, 1, 1, 1));
    ASSERT_TRUE(timer_pending(&in_dev->mr_ifc_timer));
    // A maximum delay of one tick: the first report goes two ticks after the join.
    EXPECT_GE(in_dev->mr_ifc_timer.expires, before + 2);
    // The two bounds are taken before and after the join, because the clock may tick while it
    // runs.
    EXPECT_LE(in_dev->mr_ifc_timer.expires, jiffies + 2);
    std::vector<igmp_frame> all;
    // One firing sends one report and re-arms the timer while repeats remain. The limit of 4 keeps
    // a timer that would not stop from hanging the test; the count below then fails.
    for (int i = 0; i < 4 && timer_pending(&in_dev->mr_ifc_timer); i++) {
        fire(&in_dev->mr_ifc_timer);
        for (auto &f : sent())
            all.push_back(f);
    }
    // A state change is repeated robustness times in case a report is lost. The number is read
    // from the setting rather than written out here.
    int qrv = init_net.ipv4.sysctl_igmp_qrv;
    ASSERT_EQ(int(all.size()), qrv);
    for (auto &f : all) {
        EXPECT_EQ(f.type, 0x22);
        EXPECT_TRUE(f.csum_ok);
        EXPECT_TRUE(f.ip_csum_ok);
        EXPECT_EQ(f.ip_dst, G(224, 0, 0, 22));
        EXPECT_EQ(f.ip_src, G(10, 0, 0, 1));
        // 6 words are 24 bytes: the plain 20-byte header and the 4-byte router alert option
        // checked below.
        EXPECT_EQ(f.ihl, 6);
        EXPECT_EQ(f.tos, 0xc0);
        EXPECT_EQ(f.ttl, 1);
        // 0x4000 is the don't-fragment bit with a zero offset. Such a packet cannot be split,
        // which lets its id be 0.
        EXPECT_EQ(f.frag, 0x4000);
        EXPECT_EQ(f.id, 0);
        EXPECT_EQ(f.options, (std::vector<u8>{0x94, 0x04, 0x00, 0x00}));
        ASSERT_EQ(f.records.size(), 1u);
        // Changing to exclude with an empty source list means "no sender is excluded", which is
        // how version 3 spells a join.
        EXPECT_EQ(f.records[0].type, 4);
        EXPECT_EQ(f.records[0].group, G(239, 1, 1, 1));
        EXPECT_TRUE(f.records[0].sources.empty());
    }
    EXPECT_FALSE(timer_pending(&in_dev->mr_ifc_timer));

    leave(G(239, 1, 1, 1));
    // The group leaves the list at once, yet its leave records still have to be sent, so what they
    // need waits in mc_tomb until the last repeat.
    EXPECT_EQ(group(G(239, 1, 1, 1)), nullptr);
    ASSERT_NE(in_dev->mc_tomb, nullptr);
    all.clear();
    for (int i = 0; i < 4 && timer_pending(&in_dev->mr_ifc_timer); i++) {
        fire(&in_dev->mr_ifc_timer);
        for (auto &f : sent())
            all.push_back(f);
    }
    ASSERT_EQ(int(all.size()), qrv);
    for (auto &f : all) {
        ASSERT_EQ(f.records.size(), 1u);
        // Changing to include with an empty list accepts nobody, which is how version 3 spells a
        // leave.
        EXPECT_EQ(f.records[0].type, 3);
        EXPECT_EQ(f.records[0].group, G(239, 1, 1, 1));
    }
    EXPECT_EQ(in_dev->mc_tomb, nullptr) << "the tomb entry goes once its records are sent";
}

TEST_F(igmp_env, a_version_1_query_falls_back_for_robustness_times_interval_plus_response_interval)
{
    sent();
    unsigned long now = jiffies;
    // An 8-byte query with code 0 can only come from a version 1 router. mr_v1_seen then holds the
    // tick until which the device keeps to version 1.
    receive(query(0, 0));
    // 2 x 125000 + 10000 ticks.
    EXPECT_EQ(in_dev->mr_v1_seen - now, 260000ul);
    join(G(239, 3, 3, 3));
    in_mc_group *im = group(G(239, 3, 3, 3));
    ASSERT_NE(im, nullptr);
    // Under version 1 a join is announced from the group's own timer, not through the interface
    // timer that sends version 3 change records.
    ASSERT_TRUE(timer_pending(&im->timer));
    fire(&im->timer);
    auto f = sent();
    ASSERT_FALSE(f.empty());
    // 0x12 is the version 1 report. Unlike version 3 it is sent to the group itself and names the
    // group in its fixed field.
    EXPECT_EQ(f[0].type, 0x12);
    EXPECT_EQ(f[0].ip_dst, G(239, 3, 3, 3));
    EXPECT_EQ(f[0].group, G(239, 3, 3, 3));
    EXPECT_TRUE(f[0].csum_ok);
    leave(G(239, 3, 3, 3));
    run_to(jiffies + 5);
    // Version 1 has no leave message; routers notice that reports have stopped. No change records
    // are owed either, so no tomb entry may appear.
    for (auto &x : sent())
        EXPECT_NE(x.type, 0x17) << "no leave under version 1";
    EXPECT_EQ(in_dev->mc_tomb, nullptr);
    // Zero ends the fallback, so the device is not left in version 1.
    in_dev->mr_v1_seen = 0;
}

TEST_F(igmp_env, a_version_2_query_answers_within_its_delay_and_another_report_suppresses_ours)
{
    join(G(239, 2, 2, 2));
    // Runs out the version 3 change records of the join, so that the traffic seen later comes from
    // the queries.
    for (int i = 0; i < 4 && timer_pending(&in_dev->mr_ifc_timer); i++)
        fire(&in_dev->mr_ifc_timer);
    sent();
    unsigned long now = jiffies;
    // The code counts tenths of a second: 100 is 10 seconds, or 10000 ticks. The reply is spread
    // at random over that time, so the test checks an upper bound and not an exact tick.
    receive(query(100, G(239, 2, 2, 2)));
    EXPECT_GT(in_dev->mr_v2_seen, now);
    in_mc_group *im = group(G(239, 2, 2, 2));
    ASSERT_TRUE(timer_pending(&im->timer));
    EXPECT_LE(im->timer.expires - now, 10000ul + 2) << "code 100: within 10000 ticks";
    // Another host's version 2 report, sent to the group's link multicast address.
    std::vector<u8> rep = {0x16, 0, 0, 0};
    // The report must name the same group as the pending answer, since suppression works group by
    // group.
    auto g = be32b(G(239, 2, 2, 2));
    rep.insert(rep.end(), g.begin(), g.end());
    receive(rep);
    // One report is enough for the router, so hearing another member's makes ours needless and the
    // pending answer is cancelled.
    EXPECT_FALSE(timer_pending(&im->timer));
    EXPECT_EQ(im->tm_running, 0);
    // Not heard as another host's when it was not sent to a multicast or broadcast address.
    receive(query(100, G(239, 2, 2, 2)));
    ASSERT_TRUE(timer_pending(&im->timer));
    receive(rep, true, PACKET_HOST);
    EXPECT_TRUE(timer_pending(&im->timer));
    // Under version 2 the reporter sends a leave to all routers.
    fire(&im->timer);
    // Discards our own report. Having sent it makes this host the last reporter, and that is what
    // makes the leave below go out.
    sent();
    // The leave is sent at once and not from a timer, so it can be read back without moving the
    // clock.
    leave(G(239, 2, 2, 2));
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0x17);
    EXPECT_EQ(f[0].ip_dst, G(224, 0, 0, 2));
    in_dev->mr_v2_seen = 0;
}

TEST_F(igmp_env, a_version_3_query_decodes_its_maximum_response_code)
{
    // Codes below 0x80 are tenths of a second as they stand. From 0x80 on the low four bits are a
    // mantissa and the next three an exponent: (mantissa | 0x10) << (exponent + 3). So 0x80 gives
    // 16 << 3 = 128 tenths, 12800 ticks, and 0xff gives 31 << 10 = 31744 tenths, 3174400 ticks.
    struct row {
        u8 code;
        unsigned long ticks;
    } rows[] = {{0x80, 12800}, {100, 10000}, {0x8f, ((0xf | 0x10) << 3) * 100ul}, {0xff, (0x1fu << 10) * 100ul}};
    for (const row &r : rows) {
        // Clears the mark left by the row before, so that the deadline checked below comes from
        // this row's query.
        in_dev->mr_gq_running = 0;
        receive(query(r.code, 0, {0x02, 125, 0, 0}));
        EXPECT_EQ(in_dev->mr_maxdelay, r.ticks) << int(r.code);
        EXPECT_TRUE(timer_pending(&in_dev->mr_gq_timer));
        EXPECT_LE(in_dev->mr_gq_timer.expires - jiffies, r.ticks + 2);
    }
    // The tail's second byte, 125 seconds, became the query interval in ticks, and the low bits of
    // its first byte became the robustness value.
    EXPECT_EQ(in_dev->mr_qi, 125000ul);
    EXPECT_EQ(in_dev->mr_qrv, 2);
    rtnl_lock();
    // A pending timer holds a reference on in_dev. timer_delete returns true only if it took a
    // pending timer off, so the reference is dropped here exactly when the handler will no longer
    // do it.
    if (timer_delete(&in_dev->mr_gq_timer))
        in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    rtnl_unlock();
}

TEST_F(igmp_env, malformed_messages_are_dropped_without_effect)
{
    // Accepted queries would move these: version 1 and 2 ones set the fallback times, and a
    // version 3 one sets the maximum delay.
    unsigned long v1 = in_dev->mr_v1_seen, v2 = in_dev->mr_v2_seen, md = in_dev->mr_maxdelay;
    // Shorter than 8 bytes.
    receive({0x11, 0, 0, 0, 0, 0});
    // A bad checksum on a version 1 query.
    auto q = query(0, 0);
    // For this message the right checksum is 0xeeff, so 0x1234 is wrong. Passing false below keeps
    // igmp_in from replacing it.
    q[2] = 0x12;
    q[3] = 0x34;
    receive(q, false);
    // A version 3 query naming 5 sources with none present.
    receive(query(0x80, 0, {0x02, 125, 0, 5}));
    EXPECT_EQ(in_dev->mr_v1_seen, v1);
    EXPECT_EQ(in_dev->mr_v2_seen, v2);
    EXPECT_EQ(in_dev->mr_maxdelay, md);
    // An accepted general query would have armed this timer for its answer.
    EXPECT_FALSE(timer_pending(&in_dev->mr_gq_timer));
}

TEST_F(igmp_env, link_local_groups_are_not_reported_when_reports_are_off)
{
    init_net.ipv4.sysctl_igmp_llm_reports = 0;
    sent();
    join(G(224, 0, 0, 251));
    EXPECT_FALSE(timer_pending(&in_dev->mr_ifc_timer));
    run_to(jiffies + 10);
    EXPECT_TRUE(sent().empty());
    ASSERT_NE(group(G(224, 0, 0, 251)), nullptr) << "the group is still joined";
    leave(G(224, 0, 0, 251));
    // The join was not reported, so there is no leave to announce and nothing is kept for later
    // sending.
    EXPECT_EQ(in_dev->mc_tomb, nullptr);
    init_net.ipv4.sysctl_igmp_llm_reports = 1;
}

TEST_F(igmp_env, the_fourth_group_moves_the_device_to_the_hash)
{
    // All-hosts is already joined, so these two make three groups, the most that the list carries
    // without a hash.
    join(G(239, 9, 0, 1));
    join(G(239, 9, 0, 2));
    EXPECT_EQ(in_dev->mc_count, 3);
    EXPECT_EQ(in_dev->mc_hash, nullptr);
    join(G(239, 9, 0, 3));
    EXPECT_EQ(in_dev->mc_count, 4);
    ASSERT_NE(in_dev->mc_hash, nullptr);
    // Walking the hash chains and calling ip_check_mc_rcu both need an RCU read section.
    rcu_read_lock();
    for (u32 g : {G(224, 0, 0, 1), G(239, 9, 0, 1), G(239, 9, 0, 2), G(239, 9, 0, 3)}) {
        // Bucket: (address x 0x61C88647) >> 23, with the address as a number.
        u32 host = (u32(g & 0xff) << 24) | (u32((g >> 8) & 0xff) << 16) | (u32((g >> 16) & 0xff) << 8) | (g >> 24);
        // The product is cut to 32 bits, and the shift leaves its top 9, so buckets run from 0 to
        // 511.
        u32 bucket = (host * 0x61C88647u) >> 23;
        bool found = false;
        for (in_mc_group *im = in_dev->mc_hash[bucket]; im; im = im->next_hash)
            found |= im->multiaddr == g;
        EXPECT_TRUE(found) << std::hex << g;
        // A UDP packet (17) from any sender passes, because device-level joins carry no source
        // filter.
        EXPECT_EQ(ip_check_mc_rcu(in_dev, g, G(10, 0, 0, 5), 17), 1);
    }
    EXPECT_EQ(ip_check_mc_rcu(in_dev, G(239, 9, 0, 4), G(10, 0, 0, 5), 17), 0);
    rcu_read_unlock();
    for (u32 g : {G(239, 9, 0, 1), G(239, 9, 0, 2), G(239, 9, 0, 3)})
        leave(g);
}
// ---- socket memberships and source filters ---------------------------------------------------------

struct mreqn_u {
    // User layout of a membership request, 12 bytes in all. Its first 8 bytes are the short form
    // without an interface index.
    u32 multi, addr;
    int ifindex;
};
// User layout of a source request. The interface address stands between the group and the source.
struct mreq_source_u {
    u32 multi, iface, source;
};

// Adds a raw socket to the device fixture. Socket memberships made through it join the device's
// groups, so tests can look at both the socket's filter and the device's.
struct sockmc_env : igmp_env {
    int fd = -1;
    void SetUp() override
    {
        igmp_env::SetUp();
        fd = __sys_socket(AF_INET, SOCK_RAW, 253);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // A negative fd means that SetUp did not get that far or that the test closed the socket
        // itself. The socket goes before the device that its memberships refer to.
        if (fd >= 0)
            close_now(fd);
        // Puts back the settings that tests lower, since the namespace outlives the test.
        init_net.ipv4.sysctl_igmp_max_msf = 10;
        init_net.ipv4.sysctl_igmp_max_memberships = 20;
        igmp_env::TearDown();
    }
    sock *sk() { return sock_of(fd); }
    // Copies the value into user memory and makes the system call. len may be given smaller than
    // the type to test how a short argument is handled; the result is 0 or a negative errno.
    template <typename T> int set(int opt, const T &v, int len = int(sizeof(T)))
    {
        return __sys_setsockopt(fd, SOL_IP, opt, uput(v), len);
    }
    // Hides the device-level join of the base fixture: this one makes a membership of the socket,
    // and through it of the device. A negative ifindex stands for the test device.
    int join(u32 g, int ifindex = -1)
    {
        return set(IP_ADD_MEMBERSHIP, mreqn_u{g, 0, ifindex < 0 ? dev->ifindex : ifindex});
    }
    // Asks the socket's own filter whether a packet to g from src on the test device would be
    // delivered. The walk over its memberships needs RCU.
    bool allow(u32 g, u32 src)
    {
        rcu_read_lock();
        bool r = ip_mc_sf_allow(sk(), g, src, dev->ifindex, 0);
        rcu_read_unlock();
        return r;
    }
    std::vector<u8> msfilter(u32 mode, std::vector<u32> srcs)
    {
        std::vector<u8> b(16 + 4 * srcs.size());
        u32 g = G(239, 5, 5, 5), a = G(10, 0, 0, 1), n = u32(srcs.size());
        std::memcpy(&b[0], &g, 4);
        std::memcpy(&b[4], &a, 4);
        std::memcpy(&b[8], &mode, 4);
        std::memcpy(&b[12], &n, 4);
        // Without sources the buffer ends at byte 16, and taking the address of b[16] would be out
        // of range.
        if (n)
            std::memcpy(&b[16], srcs.data(), 4 * n);
        return b;
    }
    // A negative len passes the true size; another value claims a length that does not match the
    // bytes.
    int set_bytes(int opt, const std::vector<u8> &b, int len = -1)
    {
        return __sys_setsockopt(fd, SOL_IP, opt, test_user::place(b.data(), b.size()), len < 0 ? int(b.size()) : len);
    }
};

TEST_F(sockmc_env, an_exclude_membership_without_sources_takes_every_sender_and_include_none)
{
    u32 g = G(239, 4, 4, 4);
    // With this flag on, groups the socket has not joined are let through, which would hide the
    // effect of the membership.
    ASSERT_EQ(set(IP_MULTICAST_ALL, 0), 0);
    EXPECT_FALSE(allow(g, G(10, 0, 0, 7))) << "no membership, multicast-all off";
    ASSERT_EQ(join(g), 0);
    EXPECT_TRUE(allow(g, G(10, 0, 0, 7)));
    EXPECT_TRUE(allow(g, G(10, 0, 0, 8)));
    EXPECT_EQ(group(g)->users, 1);
    // An include-mode membership without a source list.
    u32 g2 = G(239, 4, 4, 5);
    mreqn_u req = {g2, 0, dev->ifindex};
    // RTNL is taken before the sock lock and released after it; the reverse order could deadlock
    // against a path that nests them this way.
    rtnl_lock();
    lock_sock(sk());
    ip_mreqn_k k = {req.multi, req.addr, req.ifindex};
    EXPECT_EQ(ip_mc_join_group_ssm(sk(), &k, MCAST_MODE_INCLUDE), 0);
    release_sock(sk());
    rtnl_unlock();
    // An include filter lets through just the sources it lists, so an empty one refuses every
    // sender even though the group is joined.
    EXPECT_FALSE(allow(g2, G(10, 0, 0, 7)));
    // A unicast destination is always let through.
    EXPECT_TRUE(allow(G(10, 0, 0, 1), G(10, 0, 0, 7)));
}

TEST_F(sockmc_env, joins_are_unique_per_interface_and_limited)
{
    u32 g = G(224, 1, 1, 1);
    EXPECT_EQ(join(g), 0);
    // A membership is identified by group and interface together, so this repeat is refused.
    EXPECT_EQ(join(g), -EADDRINUSE);
    // The same group on another interface is another membership.
    EXPECT_EQ(join(g, 1), 0);
    EXPECT_EQ(join(G(10, 1, 1, 1)), -EINVAL) << "a unicast group";
    EXPECT_EQ(join(G(239, 0, 0, 1), 9999), -ENODEV);
    // Two so far; the limit is 20.
    for (int i = 0; i < 18; i++)
        ASSERT_EQ(join(G(239, 7, 0, u8(i + 1))), 0) << i;
    // The joins that failed took no place: 2 + 18 fills the limit of 20.
    EXPECT_EQ(join(G(239, 7, 1, 1)), -ENOBUFS) << "the 21st";
    EXPECT_EQ(set(IP_ADD_MEMBERSHIP, mreqn_u{g, 0, 0}, 7), -EINVAL) << "shorter than the short form";
    EXPECT_EQ(set(IP_DROP_MEMBERSHIP, mreqn_u{G(239, 7, 9, 9), 0, dev->ifindex}), -EADDRNOTAVAIL);
    EXPECT_EQ(set(IP_DROP_MEMBERSHIP, mreqn_u{g, 0, dev->ifindex}), 0);
    // The membership on interface 1 remains, but this device has lost its only user of the group.
    EXPECT_EQ(group(g), nullptr);
    close_now(fd);
    // Tells TearDown that the descriptor is already closed.
    fd = -1;
    // Closing the socket left every group.
    EXPECT_EQ(in_dev->mc_count, 1);
}

TEST_F(sockmc_env, source_changes_follow_the_mode_and_the_last_include_source_leaves)
{
    u32 g = G(239, 6, 6, 6), s1 = G(10, 0, 0, 21), s2 = G(10, 0, 0, 22);
    // A source change needs a membership.
    EXPECT_EQ(set(IP_BLOCK_SOURCE, mreq_source_u{g, G(10, 0, 0, 1), s1}), -EINVAL);
    // Adding a source to a group not yet joined creates the membership in include mode; the second
    // source then extends its list.
    EXPECT_EQ(set(IP_ADD_SOURCE_MEMBERSHIP, mreq_source_u{g, G(10, 0, 0, 1), s1}), 0);
    EXPECT_EQ(set(IP_ADD_SOURCE_MEMBERSHIP, mreq_source_u{g, G(10, 0, 0, 1), s2}), 0);
    EXPECT_EQ(set(IP_ADD_SOURCE_MEMBERSHIP, mreq_source_u{g, G(10, 0, 0, 1), s2}), -EADDRNOTAVAIL);
    EXPECT_TRUE(allow(g, s1));
    EXPECT_FALSE(allow(g, G(10, 0, 0, 23)));
    in_mc_group *im = group(g);
    ASSERT_NE(im, nullptr);
    // The device's filter is merged from its users. With one include-mode socket it takes that
    // socket's mode and sources.
    EXPECT_EQ(im->sfmode, unsigned(MCAST_MODE_INCLUDE));
    rcu_read_lock();
    EXPECT_EQ(ip_check_mc_rcu(in_dev, g, s1, 17), 1);
    EXPECT_EQ(ip_check_mc_rcu(in_dev, g, G(10, 0, 0, 23), 17), 0);
    rcu_read_unlock();
    // The exclude-mode option on an include list.
    EXPECT_EQ(set(IP_BLOCK_SOURCE, mreq_source_u{g, G(10, 0, 0, 1), s1}), -EINVAL);
    EXPECT_EQ(set(IP_DROP_SOURCE_MEMBERSHIP, mreq_source_u{g, G(10, 0, 0, 1), s1}), 0);
    EXPECT_EQ(set(IP_DROP_SOURCE_MEMBERSHIP, mreq_source_u{g, G(10, 0, 0, 1), s1}), -EADDRNOTAVAIL);
    // s2 is still listed, so the membership stays.
    EXPECT_NE(group(g), nullptr);
    EXPECT_EQ(set(IP_DROP_SOURCE_MEMBERSHIP, mreq_source_u{g, G(10, 0, 0, 1), s2}), 0);
    EXPECT_EQ(group(g), nullptr) << "the last include source left the group";
    EXPECT_EQ(inet_sk(sk())->mc_list, nullptr);
    // 11 bytes is one short of the full request.
    EXPECT_EQ(set(IP_ADD_SOURCE_MEMBERSHIP, mreq_source_u{g, 0, s1}, 11), -EINVAL);

    // Exclude sources: blocked senders are filtered, the device filter follows.
    ASSERT_EQ(join(g), 0);
    // On an exclude-mode membership, blocking adds the source to the list of refused senders.
    EXPECT_EQ(set(IP_BLOCK_SOURCE, mreq_source_u{g, G(10, 0, 0, 1), s1}), 0);
    EXPECT_FALSE(allow(g, s1));
    EXPECT_TRUE(allow(g, s2));
    rcu_read_lock();
    // The one socket using the group refuses s1, so the device has no reason to accept it either.
    // IGMP packets, protocol 2, are exempt, as queries must still be heard.
    EXPECT_EQ(ip_check_mc_rcu(in_dev, g, s1, 17), 0);
    EXPECT_EQ(ip_check_mc_rcu(in_dev, g, s2, 17), 1);
    EXPECT_EQ(ip_check_mc_rcu(in_dev, g, s1, 2), 1) << "IGMP itself always passes";
    rcu_read_unlock();
    EXPECT_EQ(set(IP_UNBLOCK_SOURCE, mreq_source_u{g, G(10, 0, 0, 1), s1}), 0);
    EXPECT_TRUE(allow(g, s1));
}

TEST_F(sockmc_env, a_source_list_holds_at_most_igmp_max_msf_addresses)
{
    u32 g = G(239, 8, 8, 8);
    ASSERT_EQ(join(g), 0);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(set(IP_BLOCK_SOURCE, mreq_source_u{g, G(10, 0, 0, 1), G(10, 1, 0, u8(i + 1))}), 0) << i;
    // An eleventh source is over the limit of 10 that TearDown sets back.
    EXPECT_EQ(set(IP_BLOCK_SOURCE, mreq_source_u{g, G(10, 0, 0, 1), G(10, 1, 0, 99)}), -ENOBUFS);
    // sl_max is the capacity of the list, not the number of sources in it.
    EXPECT_EQ(inet_sk(sk())->mc_list->sflist->sl_max, 10u) << "one block of ten";
}

TEST_F(sockmc_env, the_whole_filter_is_set_checked_and_read_back)
{
    u32 g = G(239, 5, 5, 5);
    ASSERT_EQ(join(g), 0);
    std::vector<u32> five = {G(10, 2, 0, 1), G(10, 2, 0, 2), G(10, 2, 0, 3), G(10, 2, 0, 4), G(10, 2, 0, 5)};
    auto f = msfilter(MCAST_EXCLUDE, five);
    EXPECT_EQ(set_bytes(IP_MSFILTER, f, 15), -EINVAL) << "shorter than the header";
    // The header announces five sources and so needs 36 bytes, but the length claims 32.
    EXPECT_EQ(set_bytes(IP_MSFILTER, f, 16 + 4 * 4), -EINVAL) << "a count past the length";
    auto bad = msfilter(7, five);
    EXPECT_EQ(set_bytes(IP_MSFILTER, bad), -EINVAL) << "bad mode";
    // Five sources exceed a limit of 4. The setting is raised again before the same bytes are
    // accepted below.
    init_net.ipv4.sysctl_igmp_max_msf = 4;
    EXPECT_EQ(set_bytes(IP_MSFILTER, f), -ENOBUFS);
    init_net.ipv4.sysctl_igmp_max_msf = 10;
    ASSERT_EQ(set_bytes(IP_MSFILTER, f), 0);
    EXPECT_FALSE(allow(g, G(10, 2, 0, 3)));
    EXPECT_TRUE(allow(g, G(10, 2, 0, 6)));

    // Read back with room asked for 2 of the 5.
    auto req = msfilter(0, {0, 0});
    u32 two = 2;
    std::memcpy(&req[12], &two, 4);
    // The bytes after the two source slots are filled with a marker, so a write beyond the
    // requested room would show.
    req.resize(64, 0xee);
    void *uv = test_user::place(req.data(), req.size());
    int len = 64;
    void *ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(fd, SOL_IP, IP_MSFILTER, uv, static_cast<int *>(ul)), 0);
    // The returned length covers what was copied: 16 header bytes and two addresses of 4.
    EXPECT_EQ(uget<int>(ul), 24);
    std::string back = test_user::read(uv, 64);
    u32 mode, count, a0, a1;
    std::memcpy(&mode, &back[8], 4);
    std::memcpy(&count, &back[12], 4);
    std::memcpy(&a0, &back[16], 4);
    std::memcpy(&a1, &back[20], 4);
    EXPECT_EQ(mode, u32(MCAST_EXCLUDE));
    // On the way in the count says how many addresses fit; on the way out it gives the full
    // number, so a caller can tell that its list is incomplete.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(a0, five[0]);
    EXPECT_EQ(a1, five[1]);
    EXPECT_EQ(u8(back[24]), 0xee) << "nothing past the two addresses";

    // Include with no sources leaves.
    ASSERT_EQ(set_bytes(IP_MSFILTER, msfilter(MCAST_INCLUDE, {})), 0);
    EXPECT_EQ(group(g), nullptr);
    // The previous call overwrote the length in user memory with 24, so a new one is placed.
    len = 64;
    ul = uput(len);
    EXPECT_EQ(__sys_getsockopt(fd, SOL_IP, IP_MSFILTER, uv, static_cast<int *>(ul)), -EADDRNOTAVAIL);
}

TEST_F(sockmc_env, group_requests_need_their_lengths_and_the_ipv4_family)
{
    // Layout of a group-and-source request: a 4-byte interface index, then two 128-byte socket
    // addresses at 4 and 132, 260 bytes in all. In an IPv4 address the family comes first and the
    // address 4 bytes later, hence offsets 8 and 136.
    std::vector<u8> gsr(260, 0);
    u32 ifx = u32(dev->ifindex);
    std::memcpy(&gsr[0], &ifx, 4);
    u16 fam = AF_INET;
    u32 g = G(239, 10, 0, 1), s = G(10, 3, 0, 1);
    std::memcpy(&gsr[4], &fam, 2);
    std::memcpy(&gsr[8], &g, 4);
    std::memcpy(&gsr[132], &fam, 2);
    std::memcpy(&gsr[136], &s, 4);
    EXPECT_EQ(set_bytes(MCAST_JOIN_SOURCE_GROUP, gsr, 259), -EINVAL);
    ASSERT_EQ(set_bytes(MCAST_JOIN_SOURCE_GROUP, gsr), 0);
    EXPECT_TRUE(allow(g, s));
    EXPECT_FALSE(allow(g, G(10, 3, 0, 2)));
    auto other = gsr;
    u16 fam6 = 10;
    std::memcpy(&other[132], &fam6, 2);
    // A wrong family in the source address gives -EADDRNOTAVAIL, while one in the plain group
    // request below gives -EINVAL.
    EXPECT_EQ(set_bytes(MCAST_JOIN_SOURCE_GROUP, other), -EADDRNOTAVAIL);
    // The request without a source is the first 132 bytes of the longer one: the index and the
    // group address.
    std::vector<u8> greq(gsr.begin(), gsr.begin() + 132);
    EXPECT_EQ(set_bytes(MCAST_JOIN_GROUP, greq, 131), -EINVAL);
    std::memcpy(&greq[4], &fam6, 2);
    EXPECT_EQ(set_bytes(MCAST_JOIN_GROUP, greq), -EINVAL);
    // This was the only include source, so dropping it ends the membership as well.
    EXPECT_EQ(set_bytes(MCAST_LEAVE_SOURCE_GROUP, gsr), 0);
    EXPECT_EQ(group(g), nullptr);
}

TEST_F(sockmc_env, multicast_all_decides_for_groups_without_membership)
{
    u32 g = G(239, 11, 0, 1);
    EXPECT_EQ(inet_test_bit(inet_sk(sk()), INET_FLAGS_MC_ALL), true) << "on for a new sock";
    EXPECT_TRUE(allow(g, G(10, 0, 0, 3)));
    EXPECT_EQ(set(IP_MULTICAST_ALL, 0), 0);
    EXPECT_FALSE(allow(g, G(10, 0, 0, 3)));
    EXPECT_EQ(set(IP_MULTICAST_ALL, 1), 0);
    EXPECT_TRUE(allow(g, G(10, 0, 0, 3)));
    EXPECT_EQ(set(IP_MULTICAST_ALL, 2), -EINVAL);
    EXPECT_EQ(set(IP_MULTICAST_ALL, 0), 0);
    EXPECT_FALSE(allow(g, G(10, 0, 0, 3)));
}

// ---- level-0 options, control messages, the error queue, router alert ----------------------------------

struct opts_env : sockmc_env {
    // Result of an integer read: the call's return value, the length the kernel wrote back, and
    // the first four bytes of the buffer.
    struct got_int {
        int ret, len;
        u8 bytes[4];
    };
    got_int get(int opt, int len)
    {
        // The buffer starts as zeros, so bytes the kernel did not write can be told apart in a
        // short read.
        u8 zero[8] = {};
        void *uv = test_user::place(zero, sizeof(zero));
        void *ul = uput(len);
        got_int g{};
        g.ret = __sys_getsockopt(fd, SOL_IP, opt, uv, static_cast<int *>(ul));
        g.len = uget<int>(ul);
        std::string b = test_user::read(uv, 4);
        std::memcpy(g.bytes, b.data(), 4);
        return g;
    }
    // Folds error and value into one int, which suits options whose value cannot be mistaken for a
    // negative errno.
    int geti(int opt)
    {
        got_int g = get(opt, 4);
        int v;
        std::memcpy(&v, g.bytes, 4);
        return g.ret ? g.ret : v;
    }
};

TEST_F(opts_env, integer_options_check_their_values_and_read_back)
{
    // The rows run in order on one socket, and back is the value read after the row, so a refused
    // row shows the earlier value still in place. For example, TTL 256 fails and 77 remains, then
    // -1 restores the default of 64. A port range keeps its low bound in the lower 16 bits and its
    // high bound in the upper: 3000 << 16 | 2000 is 2000 to 3000, and 0 leaves that side open.
    struct row {
        int opt, val, len, err, back;
    } rows[] = {
        {IP_TTL, 77, 4, 0, 77},
        {IP_TTL, 256, 4, -EINVAL, 77},
        {IP_TTL, 0, 4, -EINVAL, 77},
        {IP_TTL, 5, 0, -EINVAL, 77},
        {IP_TTL, -1, 4, 0, 64},
        {IP_MULTICAST_TTL, -1, 4, 0, 1},
        {IP_MULTICAST_TTL, 256, 4, -EINVAL, 1},
        {IP_MULTICAST_TTL, 9, 1, 0, 9},
        {IP_MTU_DISCOVER, 6, 4, -EINVAL, 1},
        {IP_MTU_DISCOVER, 2, 4, 0, 2},
        {IP_MINTTL, 256, 4, -EINVAL, 0},
        {IP_MINTTL, 0, 0, -EINVAL, 0},
        {IP_RECVERR_RFC4884, 2, 4, -EINVAL, 0},
        {IP_LOCAL_PORT_RANGE, 1000 << 16 | 2000, 4, -EINVAL, 0},
        {IP_LOCAL_PORT_RANGE, 1000 << 16 | 2000, 2, -EINVAL, 0},
        {IP_LOCAL_PORT_RANGE, 5 << 16, 4, 0, 5 << 16},
        {IP_LOCAL_PORT_RANGE, 1000 << 16 | 0, 4, 0, 1000 << 16},
        {IP_LOCAL_PORT_RANGE, 3000 << 16 | 2000, 4, 0, 3000 << 16 | 2000},
        {IP_FREEBIND, 1, 0, -EINVAL, 0},
        {IP_NODEFRAG, 1, 4, 0, 1},
        {IP_RECVFRAGSIZE, 1, 4, 0, 1},
        {IP_PKTINFO, 1, 4, 0, 1},
        {IP_TOS, 0x10, 4, 0, 0x10},
    };
    for (const row &r : rows) {
        EXPECT_EQ(set(r.opt, r.val, r.len), r.err) << r.opt << " " << r.val;
        EXPECT_EQ(geti(r.opt), r.back) << r.opt << " " << r.val;
    }
    EXPECT_EQ(sk()->sk_priority, 6u) << "TOS 0x10 maps to priority 6";
    // A one-byte read of a small value gives one byte.
    ASSERT_EQ(set(IP_TTL, 200), 0);
    got_int g = get(IP_TTL, 1);
    EXPECT_EQ(g.ret, 0);
    EXPECT_EQ(g.len, 1);
    EXPECT_EQ(g.bytes[0], 200);
    // Just the one byte was written; this one is still the zero from the buffer.
    EXPECT_EQ(g.bytes[1], 0);
    // The multicast interface address has no one-byte form.
    ASSERT_EQ(set(IP_MULTICAST_IF, mreqn_u{0, G(10, 0, 0, 1), 0}), 0);
    // An address is not shortened to a one-byte number: the read returns its first byte, the 10 of
    // 10.0.0.1.
    g = get(IP_MULTICAST_IF, 1);
    EXPECT_EQ(g.len, 1);
    EXPECT_EQ(g.bytes[0], 10);
    EXPECT_EQ(set(IP_MULTICAST_IF, mreqn_u{0, G(10, 9, 9, 9), 0}), -EADDRNOTAVAIL);
    EXPECT_EQ(set(IP_MULTICAST_IF, mreqn_u{0, 0, 9999}), -EADDRNOTAVAIL);
    EXPECT_EQ(set(IP_MULTICAST_IF, mreqn_u{0, 0, 0}, 3), -EINVAL);
    // The refused changes left the interface that the first call found by its address.
    EXPECT_EQ(inet_sk(sk())->mc_index, dev->ifindex);
    // Header inclusion and no-defragment belong to raw socks; the numbers without options fail.
    for (int name : {0, 9, 27, 31, 53, 99})
        EXPECT_EQ(set(name, 1), -ENOPROTOOPT) << name;
    EXPECT_EQ(get(99, 4).ret, -ENOPROTOOPT);
    EXPECT_EQ(get(IP_PKTOPTIONS, 4).ret, -ENOPROTOOPT) << "stream socks only";
    // The path MTU comes from the route of a connected socket, and this one has none.
    EXPECT_EQ(get(IP_MTU, 4).ret, -ENOTCONN);
    EXPECT_EQ(geti(IP_PROTOCOL), 253);
}

TEST_F(opts_env, policy_options_need_the_admin_capability_and_then_are_not_offered)
{
    EXPECT_EQ(set(IP_IPSEC_POLICY, 1), -ENOPROTOOPT);
    EXPECT_EQ(set(IP_XFRM_POLICY, 1), -ENOPROTOOPT);
    // Drops the capability for the rest of the test; the fixture's TearDown restores the
    // credentials.
    cred_test::commit_changed(cred_test::make_unprivileged);
    // The permission check comes before the one for support: the same calls gave -ENOPROTOOPT
    // while the capability was held.
    EXPECT_EQ(set(IP_IPSEC_POLICY, 1), -EPERM);
    EXPECT_EQ(set(IP_XFRM_POLICY, 1), -EPERM);
    EXPECT_EQ(set(IP_TRANSPARENT, 1), -EPERM);
    EXPECT_EQ(set(IP_TRANSPARENT, 0), 0) << "clearing needs nothing";
}

TEST_F(opts_env, ip_options_are_compiled_and_read_back_in_the_sent_form)
{
    // Record route with room for one address: its length byte runs past the buffer.
    std::vector<u8> bad = {7, 11, 4, 0, 0, 0, 0};
    EXPECT_EQ(set_bytes(IP_OPTIONS, bad), -EINVAL);
    // 41 no-operation bytes are one more than the 40 an IPv4 header can hold.
    std::vector<u8> big(41, 1);
    EXPECT_EQ(set_bytes(IP_OPTIONS, big), -EINVAL);
    // Record route: type 7, length 7, pointer 4 (the first slot), and one empty address slot.
    std::vector<u8> rr = {7, 7, 4, 0, 0, 0, 0};
    ASSERT_EQ(set_bytes(IP_OPTIONS, rr), 0);
    ip_opts_rcu *o = inet_sk(sk())->inet_opt;
    ASSERT_NE(o, nullptr);
    // Options must fill whole 32-bit words, so 7 bytes are padded to 8.
    EXPECT_EQ(o->opt.optlen, 8);
    EXPECT_EQ(ip_opts_data(&o->opt)[2], 8) << "the stored record's pointer moved past the slot it fills";
    u8 zero[40] = {};
    void *uv = test_user::place(zero, sizeof(zero));
    int len = 40;
    void *ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(fd, SOL_IP, IP_OPTIONS, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 8);
    std::string back = test_user::read(uv, 8);
    // The pointer is back at 4 and the padding byte shows as a zero, so the reader gets the form
    // that was passed in and not the stored one.
    EXPECT_EQ(std::vector<u8>(back.begin(), back.end()), (std::vector<u8>{7, 7, 4, 0, 0, 0, 0, 0}));
    // Setting zero bytes removes the options, after which reading gives length 0.
    ASSERT_EQ(set_bytes(IP_OPTIONS, {}), 0);
    len = 40;
    ul = uput(len);
    ASSERT_EQ(__sys_getsockopt(fd, SOL_IP, IP_OPTIONS, uv, static_cast<int *>(ul)), 0);
    EXPECT_EQ(uget<int>(ul), 0);
}

// Control messages in kernel memory.
struct cmsgs {
    // Headers are written straight into this buffer, so it has to be aligned for them.
    alignas(8) u8 buf[256] = {};
    size_t len = 0;
    // Appends one message. The caller keeps the total within the 256 bytes.
    void add(int level, int type, const void *data, size_t n)
    {
        auto *c = reinterpret_cast<cmsghdr *>(buf + len);
        c->cmsg_len = u32(CMSG_LEN(n));
        c->cmsg_level = level;
        c->cmsg_type = type;
        std::memcpy(CMSG_DATA(c), data, n);
        // cmsg_len counts the header and payload without padding, while the next message starts at
        // an aligned offset: a one-byte payload has length 13 but takes up 16.
        len += CMSG_ALIGN(CMSG_LEN(n));
    }
};

// Runs the parser over the messages as sendmsg would. ipc is initialised on each call, so results
// do not carry over from the one before.
int cmsg_send(sock *sk, cmsgs &c, ipv4_send_params *ipc, bool v6)
{
    msghdr m = {};
    m.msg_control = c.buf;
    m.msg_controllen = c.len;
    ipcm_init(ipc);
    int err = ip_cmsg_send(sk, &m, ipc, v6);
    // Parsing may leave an allocated option block in ipc, also when a later message fails, so it
    // is freed on both paths and the pointer is cleared.
    if (ipc->opt) {
        kfree(ipc->opt);
        ipc->opt = nullptr;
    }
    return err;
}

TEST_F(opts_env, send_control_messages_set_tos_ttl_source_and_interface)
{
    ipv4_send_params ipc;
    {
        cmsgs c;
        u8 tos = 0x10;
        c.add(SOL_IP, IP_TOS, &tos, 1); // the 13-byte form
        ASSERT_EQ(CMSG_LEN(1), 13u);
        EXPECT_EQ(cmsg_send(sk(), c, &ipc, false), 0);
        EXPECT_EQ(ipc.tos, 0x10);
        EXPECT_EQ(ipc.sockc.priority, 6u);
    }
    // n is the payload length given for val. TOS is taken as one byte or as an int up to 255, so 2
    // bytes fit neither form; TTL needs an int from 1 to 255.
    struct row {
        int type;
        int val;
        size_t n;
        int err;
    } rows[] = {
        {IP_TOS, 256, 4, -EINVAL}, {IP_TOS, 1, 2, -EINVAL}, {IP_TTL, 0, 4, -EINVAL}, {IP_TTL, 256, 4, -EINVAL},
        {IP_TTL, 9, 1, -EINVAL},   {IP_PROTOCOL, 0, 4, -EINVAL}, {99, 1, 4, -EINVAL},
    };
    for (const row &r : rows) {
        cmsgs c;
        c.add(SOL_IP, r.type, &r.val, r.n);
        EXPECT_EQ(cmsg_send(sk(), c, &ipc, false), r.err) << r.type << " " << r.val;
    }
    {
        cmsgs c;
        int ttl = 33;
        c.add(SOL_IP, IP_TTL, &ttl, 4);
        // The fields are the interface index, the local address and the header destination. For
        // sending, the first two choose the interface and the source address.
        in_pktinfo info = {dev->ifindex, G(10, 0, 0, 1), 0};
        c.add(SOL_IP, IP_PKTINFO, &info, sizeof(info));
        EXPECT_EQ(cmsg_send(sk(), c, &ipc, false), 0);
        EXPECT_EQ(ipc.ttl, 33);
        EXPECT_EQ(ipc.oif, dev->ifindex);
        EXPECT_EQ(ipc.addr, G(10, 0, 0, 1));
    }
    {
        // A header whose length runs past the buffer.
        cmsgs c;
        int ttl = 33;
        c.add(SOL_IP, IP_TTL, &ttl, 4);
        // The control buffer holds one 16-byte message, so a claimed length of 200 must be refused
        // before its payload is used.
        reinterpret_cast<cmsghdr *>(c.buf)->cmsg_len = 200;
        EXPECT_EQ(cmsg_send(sk(), c, &ipc, false), -EINVAL);
    }
    // IPv6 packet information naming an IPv4-mapped source, only when allowed.
    u8 mapped[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    int ifx = dev->ifindex;
    // The interface index follows the 16 address bytes.
    std::memcpy(mapped + 16, &ifx, 4);
    {
        cmsgs c;
        c.add(41, 50, mapped, sizeof(mapped));
        EXPECT_EQ(cmsg_send(sk(), c, &ipc, false), 0);
        EXPECT_EQ(ipc.addr, 0u) << "ignored when not allowed";
        EXPECT_EQ(cmsg_send(sk(), c, &ipc, true), 0);
        EXPECT_EQ(ipc.addr, G(10, 0, 0, 1));
        EXPECT_EQ(ipc.oif, dev->ifindex);
    }
    {
        // An address that is not IPv4-mapped cannot become an IPv4 source, so it is an error and
        // not ignored.
        u8 plain[20] = {0x20, 1, 0xd, 0xb8};
        cmsgs c;
        c.add(41, 50, plain, sizeof(plain));
        EXPECT_EQ(cmsg_send(sk(), c, &ipc, true), -EINVAL);
    }
}

// Reads the error queue through recvmsg: the result, the flags and the control bytes.
struct errq_read {
    // Number of data bytes, or a negative errno. In that case the other members hold little of
    // use.
    long ret;
    unsigned flags;
    std::string data;
    std::string control;
    std::string name;
};

// Places every buffer and the message header in user memory, calls recvmsg with MSG_ERRQUEUE, and
// copies the results back.
errq_read read_errqueue(int fd, size_t len)
{
    std::vector<u8> zero(len + 1, 0);
    void *ubuf = test_user::place(zero.data(), zero.size());
    iovec iov = {ubuf, len};
    void *uiov = uput(iov);
    std::vector<u8> ctl(256, 0);
    void *uctl = test_user::place(ctl.data(), ctl.size());
    std::vector<u8> nm(16, 0);
    void *uname = test_user::place(nm.data(), nm.size());
    user_msghdr m = {uname, 16, uiov, 1, uctl, 256, 0};
    void *um = uput(m);
    errq_read r;
    r.ret = __sys_recvmsg(fd, static_cast<user_msghdr *>(um), MSG_ERRQUEUE);
    // The kernel writes the flags and the control length used into the user's header, so it must
    // be read again after the call.
    user_msghdr back = uget<user_msghdr>(um);
    r.flags = back.msg_flags;
    r.data = test_user::read(ubuf, len);
    r.control = test_user::read(uctl, back.msg_controllen);
    r.name = test_user::read(uname, 16);
    return r;
}

TEST_F(opts_env, the_error_queue_returns_icmp_errors_with_their_record)
{
    errq_read e = read_errqueue(fd, 8);
    EXPECT_EQ(e.ret, -EAGAIN) << "an empty queue";
    ASSERT_EQ(set(IP_RECVERR, 1), 0);
    // A port unreachable quoting a datagram from 10.0.0.1 to 10.0.0.50 port 9.
    dgram quoted;
    quoted.proto = 17;
    quoted.saddr = G(10, 0, 0, 1);
    quoted.daddr = G(10, 0, 0, 50);
    // A UDP header with source port 0x3039, destination port 9, length 16 and no checksum,
    // followed by 8 bytes of data.
    quoted.payload = {0x30, 0x39, 0, 9, 0, 16, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    std::vector<u8> inner = dgram_bytes(quoted);
    dgram outer;
    outer.proto = 1;
    outer.saddr = G(10, 0, 0, 50);
    outer.daddr = G(10, 0, 0, 1);
    outer.payload = {3, 3, 0, 0, 0, 0, 0, 0};
    outer.payload.insert(outer.payload.end(), inner.begin(), inner.end());
    skbuff *skb = rx_packet(dgram_bytes(outer), dev);
    // The transport header must point at the ICMP header, since the error's type and code are read
    // from there.
    skb_set_transport_header(skb, 20);
    // Skips the outer IP header (20), the ICMP header (8) and the quoted IP header (20), which
    // leaves data at the quoted UDP header.
    skb_pull(skb, 20 + 8 + 20);
    u8 *payload = skb->data + 8; // past the quoted UDP header
    ip_icmp_error(sk(), skb, ECONNREFUSED, cpu_to_be16(9).raw, 0, payload);
    // The queue keeps its own copy: the read below still works after this skb is freed.
    kfree_skb(skb);

    // Room for 4 of the 8 quoted bytes: the datagram is cut and MSG_TRUNC says so.
    e = read_errqueue(fd, 4);
    EXPECT_EQ(e.ret, 4);
    EXPECT_TRUE(e.flags & MSG_TRUNC);
    EXPECT_TRUE(e.flags & MSG_ERRQUEUE);
    EXPECT_EQ(e.data.substr(0, 4), "abcd");
    // 32 bytes of payload: the 16-byte error record and the 16-byte socket address of the offender
    // behind it.
    ASSERT_GE(e.control.size(), CMSG_LEN(32));
    cmsghdr h;
    std::memcpy(&h, e.control.data(), sizeof(h));
    EXPECT_EQ(h.cmsg_level, SOL_IP);
    EXPECT_EQ(h.cmsg_type, 11);
    EXPECT_EQ(h.cmsg_len, CMSG_LEN(32));
    sock_extended_err ee;
    // CMSG_LEN(0) is the size of the header, that is, the offset of the payload.
    std::memcpy(&ee, e.control.data() + CMSG_LEN(0), sizeof(ee));
    EXPECT_EQ(ee.ee_errno, u32(ECONNREFUSED));
    // Origin 2 marks an error that came from an ICMP message rather than from this host.
    EXPECT_EQ(ee.ee_origin, 2);
    EXPECT_EQ(ee.ee_type, 3);
    EXPECT_EQ(ee.ee_code, 3);
    u16 off_family;
    u32 off_addr;
    std::memcpy(&off_family, e.control.data() + CMSG_LEN(16), 2);
    std::memcpy(&off_addr, e.control.data() + CMSG_LEN(16) + 4, 4);
    EXPECT_EQ(off_family, AF_INET);
    EXPECT_EQ(off_addr, G(10, 0, 0, 50)) << "the offender: the error's source";
    // The name: the quoted destination and port.
    u32 name_addr;
    // In an IPv4 socket address the port is at byte 2 and the address at byte 4, both in network
    // order.
    std::memcpy(&name_addr, e.name.data() + 4, 4);
    EXPECT_EQ(name_addr, G(10, 0, 0, 50));
    EXPECT_EQ(u8(e.name[2]), 0);
    EXPECT_EQ(u8(e.name[3]), 9);
    // Reading took the entry off the queue.
    EXPECT_EQ(read_errqueue(fd, 8).ret, -EAGAIN);

    // A local error; switching reception off empties the queue.
    ip_local_error(sk(), EMSGSIZE, G(10, 0, 0, 60), cpu_to_be16(7).raw, 1400);
    EXPECT_EQ(skb_queue_len(&sk()->sk_error_queue), 1u);
    ASSERT_EQ(set(IP_RECVERR, 0), 0);
    EXPECT_EQ(skb_queue_len(&sk()->sk_error_queue), 0u);
    ip_local_error(sk(), EMSGSIZE, G(10, 0, 0, 60), cpu_to_be16(7).raw, 1400);
    EXPECT_EQ(skb_queue_len(&sk()->sk_error_queue), 0u) << "not queued without the option";
}

TEST_F(opts_env, the_router_alert_chain_takes_a_sock_once)
{
    EXPECT_EQ(set(IP_ROUTER_ALERT, 1), 0);
    EXPECT_EQ(geti(IP_ROUTER_ALERT), 1);
    // A second registration of the same sock is refused and leaves the first in place.
    EXPECT_EQ(set(IP_ROUTER_ALERT, 1), -EADDRINUSE);
    EXPECT_EQ(init_net.ipv4.ra_chain->sk, sk());
    EXPECT_EQ(set(IP_ROUTER_ALERT, 0), 0);
    EXPECT_EQ(geti(IP_ROUTER_ALERT), 0);
    // Nothing is registered any more, so there is no entry to remove.
    EXPECT_EQ(set(IP_ROUTER_ALERT, 0), -ENOBUFS);
    // A raw socket of protocol 255 is for sending only, so it cannot ask to be handed router-alert
    // packets.
    int rawall = __sys_socket(AF_INET, SOCK_RAW, 255);
    ASSERT_GE(rawall, 0);
    EXPECT_EQ(__sys_setsockopt(rawall, SOL_IP, IP_ROUTER_ALERT, uput(1), 4), -EINVAL);
    close_now(rawall);
    // Waits for readers that may still be walking the chain after the removal.
    synchronize_rcu();
}

// Receive control messages in kernel memory: (level, type, payload) in order.
struct rx_cmsg {
    int level, type;
    std::vector<u8> data;
};

std::vector<rx_cmsg> recv_cmsgs(sock *sk, skbuff *skb, unsigned *flags)
{
    // Static storage makes this helper unfit for nested use; it is zeroed on each call so that
    // nothing from an earlier one shows.
    alignas(8) static u8 ctl[512];
    std::memset(ctl, 0, sizeof(ctl));
    msghdr m = {};
    m.msg_control = ctl;
    // The buffer is kernel memory, so the messages must be written directly and not copied to user
    // space.
    m.msg_control_is_user = false;
    m.msg_controllen = sizeof(ctl);
    // The 8 is the length of the UDP header, which lies between the transport header and the data.
    ip_cmsg_recv_offset(&m, sk, skb, 8, 0);
    *flags = m.msg_flags;
    std::vector<rx_cmsg> out;
    // Writing a message lowers msg_controllen by the space it took, so the difference is the part
    // in use. The walk starts from ctl because msg_control may have moved along.
    size_t used = sizeof(ctl) - m.msg_controllen;
    for (size_t at = 0; at + sizeof(cmsghdr) <= used;) {
        cmsghdr h;
        std::memcpy(&h, ctl + at, sizeof(h));
        // A length below the header size would keep the walk from moving on.
        if (h.cmsg_len < sizeof(h))
            break;
        rx_cmsg c{h.cmsg_level, h.cmsg_type, {}};
        c.data.assign(ctl + at + CMSG_LEN(0), ctl + at + h.cmsg_len);
        out.push_back(c);
        at += CMSG_ALIGN(h.cmsg_len);
    }
    return out;
}

TEST_F(opts_env, receive_control_messages_come_in_flag_order)
{
    // A datagram with four option bytes (three no-operations, an end), TTL 9, TOS 0x28, to
    // 10.0.0.1 port 53, reassembled from fragments of at most 1200 bytes.
    dgram d;
    d.proto = 17;
    d.ttl = 9;
    d.tos = 0x28;
    d.saddr = G(10, 0, 0, 7);
    d.daddr = G(10, 0, 0, 1);
    d.opts = {1, 1, 1, 0};
    // A bare UDP header: source port 0x1234, destination port 0x35 (53), length 8, no data.
    d.payload = {0x12, 0x34, 0x00, 0x35, 0, 8, 0, 0};
    skbuff *skb = rx_packet(dgram_bytes(d), dev);
    // The IP header is 24 bytes here: 20 and the four option bytes.
    skb_set_transport_header(skb, 24);
    // The packet did not pass through IP input, which would fill in the option length and fragment
    // size, so the test sets them.
    IPCB(skb)->opt.optlen = 4;
    IPCB(skb)->frag_max_size = 1200;
    for (int opt : {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVOPTS, IP_PASSSEC, IP_RECVORIGDSTADDR, IP_RECVFRAGSIZE})
        ASSERT_EQ(set(opt, 1), 0) << opt;
    unsigned flags = 0;
    std::vector<rx_cmsg> got = recv_cmsgs(sk(), skb, &flags);
    std::vector<int> types;
    for (auto &c : got) {
        EXPECT_EQ(c.level, SOL_IP);
        types.push_back(c.type);
    }
    // Packet information, TTL, TOS, options, destination address, fragment size; no security context.
    EXPECT_EQ(types, (std::vector<int>{8, 2, 1, 6, 20, 25}));
    ASSERT_EQ(got.size(), 6u);
    u32 hdr_dst;
    // The header destination is the third field of the packet information, after the index and the
    // local address.
    std::memcpy(&hdr_dst, &got[0].data[8], 4);
    EXPECT_EQ(hdr_dst, G(10, 0, 0, 1));
    int ttl;
    std::memcpy(&ttl, got[1].data.data(), 4);
    EXPECT_EQ(ttl, 9);
    // TOS is delivered as a single byte, unlike the TTL, which is an int.
    EXPECT_EQ(got[2].data, (std::vector<u8>{0x28}));
    EXPECT_EQ(got[3].data, (std::vector<u8>{1, 1, 1, 0}));
    ASSERT_EQ(got[4].data.size(), 16u);
    EXPECT_EQ(got[4].data[0] | got[4].data[1] << 8 | 0, AF_INET) << "family";
    EXPECT_EQ(got[4].data[2], 0x00);
    EXPECT_EQ(got[4].data[3], 0x35) << "the destination port";
    u32 od;
    std::memcpy(&od, &got[4].data[4], 4);
    EXPECT_EQ(od, G(10, 0, 0, 1));
    int frag;
    std::memcpy(&frag, got[5].data.data(), 4);
    EXPECT_EQ(frag, 1200);
    EXPECT_EQ(flags & MSG_CTRUNC, 0u);
    // Checksum delivery needs a complete checksum.
    ASSERT_EQ(set(IP_CHECKSUM, 1), 0);
    // The other options go off, so that an empty result below can be blamed on the checksum alone.
    for (int opt : {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVOPTS, IP_RECVORIGDSTADDR, IP_RECVFRAGSIZE})
        ASSERT_EQ(set(opt, 0), 0);
    // The skb does not yet carry a checksum over the whole packet, so there is nothing to deliver;
    // the next two lines supply one.
    EXPECT_TRUE(recv_cmsgs(sk(), skb, &flags).empty());
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = 0x1234;
    got = recv_cmsgs(sk(), skb, &flags);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 23);
    u32 csum;
    std::memcpy(&csum, got[0].data.data(), 4);
    EXPECT_EQ(csum, 0x1234u);
    kfree_skb(skb);
}

TEST_F(igmp_env, igmp_validation_checks_the_headers_and_the_types)
{
    struct row {
        const char *what;
        std::vector<u8> igmp;
        u32 daddr;
        u8 proto;
        bool bad_ip_csum;
        int err;
    } rows[] = {
        {"a version 2 report", {0x16, 0, 0, 0, 239, 1, 1, 1}, G(239, 1, 1, 1), 2, false, 0},
        {"a leave", {0x17, 0, 0, 0, 239, 1, 1, 1}, G(224, 0, 0, 2), 2, false, 0},
        {"a general query to all hosts", {0x11, 100, 0, 0, 0, 0, 0, 0}, G(224, 0, 0, 1), 2, false, 0},
        {"a general query elsewhere", {0x11, 100, 0, 0, 0, 0, 0, 0}, G(239, 1, 1, 1), 2, false, -EINVAL},
        {"a 10-byte query", {0x11, 100, 0, 0, 239, 1, 1, 1, 0, 0}, G(239, 1, 1, 1), 2, false, -EINVAL},
        {"a version 3 report", {0x22, 0, 0, 0, 0, 0, 0, 0}, G(224, 0, 0, 22), 2, false, 0},
        {"an unknown type", {0x42, 0, 0, 0, 0, 0, 0, 0}, G(224, 0, 0, 1), 2, false, -ENOMSG},
        {"another protocol", {0x16, 0, 0, 0, 239, 1, 1, 1}, G(239, 1, 1, 1), 17, false, -ENOMSG},
        {"a bad header checksum", {0x16, 0, 0, 0, 239, 1, 1, 1}, G(239, 1, 1, 1), 2, true, -EINVAL},
        {"too short", {0x16, 0, 0, 0}, G(239, 1, 1, 1), 2, false, -EINVAL},
    };
    for (const row &r : rows) {
        std::vector<u8> m = r.igmp;
        // Every row gets a right IGMP checksum, so it can fail only for the reason it names. The
        // 4-byte row does too, and is refused for its length.
        if (m.size() >= 4) {
            u16 c = model_csum(m.data(), unsigned(m.size()));
            m[2] = u8(c >> 8);
            m[3] = u8(c);
        }
        dgram d;
        d.proto = r.proto;
        d.daddr = r.daddr;
        d.payload = m;
        d.bad_csum = r.bad_ip_csum;
        skbuff *skb = rx_packet(dgram_bytes(d), dev);
        EXPECT_EQ(ip_mc_check_igmp(skb), r.err) << r.what;
        // A successful check leaves the transport header at the IGMP message, behind the 20-byte
        // IP header.
        if (r.err == 0)
            EXPECT_EQ(skb_transport_offset(skb), 20) << r.what;
        // The check does not take over the skb, so it is freed here whatever the result.
        kfree_skb(skb);
    }
    // A wrong IGMP checksum.
    dgram d;
    d.proto = 2;
    d.daddr = G(239, 1, 1, 1);
    // The right checksum for these bytes would be 0xf9fc, so 0x1234 must be refused; everything
    // else in the packet is valid.
    d.payload = {0x16, 0, 0x12, 0x34, 239, 1, 1, 1};
    skbuff *skb = rx_packet(dgram_bytes(d), dev);
    EXPECT_EQ(ip_mc_check_igmp(skb), -EINVAL);
    kfree_skb(skb);
}

} // namespace
