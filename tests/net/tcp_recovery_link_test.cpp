// Loss recovery end to end on the test link: a connection between two namespaces carries 400
// full segments while the link drops chosen data frames once.  With SACK one dropped segment is
// repaired by exactly one fast retransmission and no time-out (RFC 2018 / RFC 8985); without
// SACK three holes in one window are each retransmitted once by the NewReno partial-ACK rule
// (RFC 6582), again without a time-out.  The data arrives whole in both cases.  The ends have
// neither segmentation nor (unless a case asks for it) checksum offload: TCP's buffers of several
// segments are cut and checksummed in software on their way to the link.
#include "net/ipv4_env.h"
#include "net/netdev_env.h"
#include "net/skb_env.h"
#include "net/testlink.h"

#include <uapi/vorel/snmp.h>
#include <vorel/delay.h>
#include <vorel/fcntl.h>
#include <vorel/ip.h>
#include <vorel/arp.h>
#include <vorel/neighbour.h>
#include <vorel/netdev_features.h>
#include <vorel/net.h>
#include <vorel/netns_ipv4.h>
#include <vorel/snmp.h>
#include <vorel/timekeeping.h>
#include <vorel/tcp.h>
#include <vorel/uio.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace vorel;
using namespace ipv4_test;

unsigned long ext_of(net *n, int field) { return snmp_fold_field(n->ipv4.mib.net_statistics, field); }
unsigned long tcp_of(net *n, int field) { return snmp_fold_field(n->ipv4.mib.tcp_statistics, field); }

struct sockaddr_in4 {
    u16 family;
    be16 port;
    u32 addr;
    u8 zero[8];
};

struct tcp_lossy_link : net_test::netdev_env {
    net *na = nullptr, *nb = nullptr;
    testlink::link l;
    std::set<unsigned> drop_frames; // data segments (counted from 1) dropped on their first transmission
    unsigned data_frames = 0;
    u32 sent_end = 0;
    // Data segments whose first transmission started past the highest end sent so far: a
    // segment overtook the ones before it on the wire.
    std::vector<u32> overtaking;
    bool gso_disabled = false; // the sender makes buffers of one segment each

    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_ipv4();
        skb_test::ensure_skb_caches();
    }

    static void permanent(net_device *dev, u32 addr, const u8 *ha)
    {
        neighbour *n = __neigh_create(&arp_tbl, &addr, dev, true);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
    }

    // csum_offload: both ends offload the transmit checksum, as "lo" does (the frames then
    // cross the trusted link with their checksums left undone); otherwise the stack computes
    // every checksum in software and the receiver verifies it.
    void make(bool receiver_sack, bool csum_offload = false, bool rtt = true)
    {
        // Past the clock's first second: a millisecond timestamp of 0 means "none" to the
        // undo logic (no retransmission recorded), which a fresh program's clock could give.
        if (ktime_get_ns() < 2000000000ull)
            msleep(2000);
        na = net_test::new_net();
        nb = net_test::new_net();
        ASSERT_FALSE(IS_ERR(na));
        ASSERT_FALSE(IS_ERR(nb));
        nb->ipv4.sysctl_tcp_sack = receiver_sack ? 1 : 0;
        l.a_to_b.hook = [this](const skbuff *skb) {
            const u8 *d = skb->data;
            if (skb->len < 14 + 20 + 20 || d[12] != 0x08 || d[13] != 0x00 || d[14 + 9] != 6)
                return testlink::verdict::pass;
            unsigned ihl = (d[14] & 15) * 4, tot = unsigned(d[16]) << 8 | d[17];
            unsigned doff = (d[14 + ihl + 12] >> 4) * 4;
            if (tot <= ihl + doff)
                return testlink::verdict::pass;
            // Only a segment's first transmission counts (and may be dropped): one that starts
            // at or beyond the highest end sent so far.
            u32 seq = u32(d[14 + ihl + 4]) << 24 | u32(d[14 + ihl + 5]) << 16 | u32(d[14 + ihl + 6]) << 8 |
                      d[14 + ihl + 7];
            u32 end = seq + (tot - ihl - doff);
            if (data_frames && s32(seq - sent_end) < 0)
                return testlink::verdict::pass;
            if (data_frames && seq != sent_end)
                overtaking.push_back(seq);
            sent_end = end;
            data_frames++;
            return drop_frames.erase(data_frames) ? testlink::verdict::drop : testlink::verdict::pass;
        };
        netdev_features_t f = csum_offload ? NETIF_F_SG | NETIF_F_HW_CSUM : 0;
        l.cfg_a.features = l.cfg_a.hw_features = f;
        l.cfg_b.features = l.cfg_b.hw_features = f;
        // Frames towards the sender wait for the next release (a millisecond later): the path
        // has a round-trip time the clock can see.
        if (rtt)
            l.b_to_a.hook = [](const skbuff *) { return testlink::verdict::delay; };
        ASSERT_EQ(testlink::create(l, na, "ta0", nb, "tb0"), 0);
        ASSERT_EQ(add_addr(l.a, ip(10, 7, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(l.b, ip(10, 7, 0, 2), 24), 0);
        permanent(l.a, ip(10, 7, 0, 2), l.b->dev_addr);
        permanent(l.b, ip(10, 7, 0, 1), l.a->dev_addr);
    }
    void unmake()
    {
        testlink::destroy(l);
        put_net(na);
        put_net(nb);
        net_test::settle_netns();
    }

    // A millisecond passes, then the frames held towards the sender arrive.
    void tick()
    {
        msleep(1);
        testlink::release(l, l.b_to_a);
    }

    // Sends n bytes from a to b over TCP; returns the bytes b received in order (checked).
    void transfer(size_t n, size_t *received, bool *intact)
    {
        socket *ls = nullptr, *cs = nullptr, *as = nullptr;
        ASSERT_EQ(sock_create_kern(nb, AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls), 0);
        ASSERT_EQ(sock_create_kern(na, AF_INET, SOCK_STREAM, IPPROTO_TCP, &cs), 0);
        cs->sk->sk_gso_disabled = gso_disabled;
        sockaddr_in4 at = {AF_INET, cpu_to_be16(28001), ip(10, 7, 0, 2), {}};
        ASSERT_EQ(kernel_bind(ls, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        ASSERT_EQ(kernel_listen(ls, 4), 0);
        int r = kernel_connect(cs, reinterpret_cast<sockaddr *>(&at), sizeof at, O_NONBLOCK);
        EXPECT_TRUE(r == 0 || r == -EINPROGRESS) << r;
        for (int i = 0; i < 200 && kernel_accept(ls, &as, O_NONBLOCK) != 0; i++)
            tick();
        ASSERT_NE(as, nullptr);
        std::vector<u8> out(n), in;
        for (size_t i = 0; i < n; i++)
            out[i] = u8(i * 7 + (i >> 11));
        size_t sent = 0;
        *intact = true;
        for (int round = 0; round < 20000 && in.size() < n; round++) {
            if (sent < n) {
                kvec v = {out.data() + sent, n - sent};
                msghdr m = {};
                m.msg_flags = MSG_DONTWAIT;
                int w = kernel_sendmsg(cs, &m, &v, 1, n - sent);
                if (w > 0)
                    sent += size_t(w);
            }
            u8 buf[16384];
            kvec v = {buf, sizeof buf};
            msghdr m = {};
            int got = kernel_recvmsg(as, &m, &v, 1, sizeof buf, MSG_DONTWAIT);
            if (got > 0)
                in.insert(in.end(), buf, buf + got);
            else
                tick();
        }
        *received = in.size();
        for (size_t i = 0; i < in.size() && i < n; i++)
            if (in[i] != out[i]) {
                *intact = false;
                break;
            }
        sock_release(as);
        sock_release(cs);
        sock_release(ls);
        for (int i = 0; i < 50; i++)
            tick();
    }
};

TEST_F(tcp_lossy_link, one_dropped_segment_with_sack_costs_one_fast_retransmission_and_no_timeout)
{
    make(true);
    // Once slow start has opened the window past 20 segments and the receive window has stopped
    // growing (a duplicate ACK must repeat the window), one segment is lost.
    drop_frames = {300};
    unsigned long retrans = tcp_of(na, TCP_MIB_RETRANSSEGS), fast = ext_of(na, EXT_MIB_TCPFASTRETRANS),
                  timeouts = ext_of(na, EXT_MIB_TCPTIMEOUTS), sackrec = ext_of(na, EXT_MIB_TCPSACKRECOVERY);
    size_t got = 0;
    bool intact = false;
    const size_t n = 400 * 1448;
    transfer(n, &got, &intact);
    EXPECT_EQ(got, n);
    EXPECT_TRUE(intact);
    EXPECT_TRUE(drop_frames.empty()) << "the chosen frame was sent";
    EXPECT_EQ(tcp_of(na, TCP_MIB_RETRANSSEGS) - retrans, 1u);
    EXPECT_EQ(ext_of(na, EXT_MIB_TCPFASTRETRANS) - fast, 1u);
    EXPECT_EQ(ext_of(na, EXT_MIB_TCPSACKRECOVERY) - sackrec, 1u);
    EXPECT_EQ(ext_of(na, EXT_MIB_TCPTIMEOUTS) - timeouts, 0u);
    EXPECT_TRUE(overtaking.empty()) << overtaking.size() << " segments overtook earlier ones";
    unmake();
}

TEST_F(tcp_lossy_link, without_sack_each_hole_of_a_window_is_retransmitted_once)
{
    make(false);
    drop_frames = {300, 303, 306};
    unsigned long retrans = tcp_of(na, TCP_MIB_RETRANSSEGS), timeouts = ext_of(na, EXT_MIB_TCPTIMEOUTS),
                  renorec = ext_of(na, EXT_MIB_TCPRENORECOVERY);
    size_t got = 0;
    bool intact = false;
    const size_t n = 400 * 1448;
    transfer(n, &got, &intact);
    EXPECT_EQ(got, n);
    EXPECT_TRUE(intact);
    EXPECT_TRUE(drop_frames.empty());
    EXPECT_EQ(tcp_of(na, TCP_MIB_RETRANSSEGS) - retrans, 3u);
    EXPECT_EQ(ext_of(na, EXT_MIB_TCPRENORECOVERY) - renorec, 1u);
    EXPECT_EQ(ext_of(na, EXT_MIB_TCPTIMEOUTS) - timeouts, 0u);
    EXPECT_TRUE(overtaking.empty()) << overtaking.size() << " segments overtook earlier ones";
    unmake();
}

// Without losses every data segment's first transmission starts where the one before it ended
// (the link shows the order the sender's device took them in) and nothing is retransmitted,
// whether the sender's buffers hold several segments (cut in software for the link, which
// has no segmentation offload) or one; the receiver finds every checksum good, whether the
// ends offload it or the stack computes it in software over the paged data.
struct clean_transfer_case {
    const char *name;
    bool csum_offload, rtt, gso;
};
constexpr clean_transfer_case clean_transfer_cases[] = {
    {"multi-segment buffers, software checksums, ACKs at once", false, false, true},
    {"multi-segment buffers, software checksums, ACKs a millisecond late", false, true, true},
    {"multi-segment buffers, offloaded checksums, ACKs at once", true, false, true},
    {"multi-segment buffers, offloaded checksums, ACKs a millisecond late", true, true, true},
    {"one-segment buffers, software checksums, ACKs a millisecond late", false, true, false},
};

TEST_F(tcp_lossy_link, segments_leave_in_order_and_arrive_with_good_checksums)
{
    for (const clean_transfer_case &c : clean_transfer_cases) {
        SCOPED_TRACE(c.name);
        make(true, c.csum_offload, c.rtt);
        gso_disabled = !c.gso;
        unsigned long retrans = tcp_of(na, TCP_MIB_RETRANSSEGS), csumerr = tcp_of(nb, TCP_MIB_CSUMERRORS),
                      inerrs = tcp_of(nb, TCP_MIB_INERRS);
        size_t got = 0;
        bool intact = false;
        const size_t n = 200 * 1448;
        transfer(n, &got, &intact);
        EXPECT_EQ(got, n);
        EXPECT_TRUE(intact);
        EXPECT_GE(data_frames, 200u);
        EXPECT_TRUE(overtaking.empty()) << overtaking.size() << " segments overtook earlier ones, the first at "
                                        << (overtaking.empty() ? 0 : overtaking[0]);
        EXPECT_EQ(tcp_of(na, TCP_MIB_RETRANSSEGS) - retrans, 0u);
        EXPECT_EQ(tcp_of(nb, TCP_MIB_CSUMERRORS) - csumerr, 0u);
        EXPECT_EQ(tcp_of(nb, TCP_MIB_INERRS) - inerrs, 0u);
        // The sender's device took segments cut from buffers of several segments (the queueing
        // layer counted more than one segment for them) exactly when such buffers were made.
        bool multi = false;
        for (const testdev::config::sent_packet &p : l.cfg_a.sent)
            multi |= p.wire_segs > 1;
        EXPECT_EQ(multi, c.gso);
        unmake();
        l = {};
        data_frames = 0;
        sent_end = 0;
        overtaking.clear();
    }
}

} // namespace
