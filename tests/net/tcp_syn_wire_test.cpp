// TCP's active open on the real packet path: a socket connects to 10.9.9.0/24, routed through
// "lo" so that the looped SYNs are not for this host and stay unanswered, while a tap on "lo"
// records every outgoing frame with the (virtual) time it left.  The SYN's header and options,
// the retransmission schedule with its linear timeouts and the give-up time, the ECN SYN
// fallbacks (classic ECN loses ECE and CWR at the first retransmission, AccECN keeps AE, CWR
// and ECE once) and the counters are checked against the schedule worked out from the rules.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/route.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inet_sock.h>
#include <vorel/ip_fib.h>
#include <vorel/jiffies.h>
#include <vorel/netdevice.h>
#include <vorel/netns_ipv4.h>
#include <vorel/rtnetlink.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

struct wire_segment {
    unsigned long at; // jiffies
    u32 daddr;
    u16 sport, dport;
    u32 seq;
    u16 flags;
    unsigned doff;
    std::vector<u8> options;
};
std::vector<wire_segment> wire;

int tap_rcv(skbuff *skb, net_device *, packet_type *, net_device *)
{
    if (skb->pkttype == PACKET_OUTGOING && skb_linearize(skb) == 0) {
        const u8 *ip = skb_mac_header(skb) + ETH_HLEN;
        if (ip[9] == IPPROTO_TCP) {
            const u8 *th = ip + (ip[0] & 15) * 4;
            wire_segment s;
            s.at = jiffies;
            std::memcpy(&s.daddr, ip + 16, 4);
            s.sport = u16(th[0] << 8 | th[1]);
            s.dport = u16(th[2] << 8 | th[3]);
            s.seq = get_unaligned_be32(th + 4);
            s.flags = u16((th[12] << 8 | th[13]) & 0x1ff);
            s.doff = th[12] >> 4;
            s.options.assign(th + 20, th + s.doff * 4);
            wire.push_back(s);
        }
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

u32 wire_ip(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }
u16 nbo16(u16 v) { return cpu_to_be16(v).raw; }

class tcp_syn_wire : public ::testing::Test {
protected:
    packet_type tap = {};
    netns_ipv4 saved = init_net.ipv4;
    int fd = -1;

    void SetUp() override
    {
        ip_test::ensure_inet();
        net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        fib_config c = {};
        c.fc_dst = wire_ip(10, 9, 9, 0);
        c.fc_dst_len = 24;
        c.fc_type = RTN_UNICAST;
        c.fc_scope = RT_SCOPE_LINK;
        c.fc_oif = lo->ifindex;
        c.fc_protocol = RTPROT_BOOT;
        c.fc_table = RT_TABLE_MAIN;
        c.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
        c.fc_nlinfo.nl_net = &init_net;
        fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
        ASSERT_NE(tb, nullptr);
        ASSERT_EQ(fib_table_insert(&init_net, tb, &c, nullptr), 0);
        rtnl_unlock();
        tap.type = cpu_to_be16(ETH_P_ALL);
        tap.dev = lo;
        tap.rcv = tap_rcv;
        dev_add_pack(&tap);
        wire.clear();
    }
    void TearDown() override
    {
        if (fd >= 0)
            close_now(fd);
        dev_remove_pack(&tap);
        init_net.ipv4.sysctl_tcp_syn_retries = saved.sysctl_tcp_syn_retries;
        init_net.ipv4.sysctl_tcp_ecn = saved.sysctl_tcp_ecn;
        wire.clear();
    }

    // A non-blocking connect to 10.9.9.host:80; its result.
    int connect_to(u8 host)
    {
        fd = __sys_socket(AF_INET, SOCK_STREAM | O_NONBLOCK, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = nbo16(80);
        a.sin_addr = wire_ip(10, 9, 9, host);
        return __sys_connect(fd, uput(a), int(sizeof(a)));
    }
    std::vector<wire_segment> syns_to(u8 host) const
    {
        std::vector<wire_segment> out;
        for (const auto &s : wire)
            if (s.daddr == wire_ip(10, 9, 9, host) && (s.flags & TCPHDR_SYN))
                out.push_back(s);
        return out;
    }
    int sock_error()
    {
        int err = 0;
        int len = sizeof(err);
        void *uv = uput(err);
        void *ul = uput(len);
        EXPECT_EQ(__sys_getsockopt(fd, SOL_SOCKET, SO_ERROR, static_cast<char *>(uv), static_cast<int *>(ul)), 0);
        std::memcpy(&err, test_user::read(uv, sizeof(err)).data(), sizeof(err));
        return err;
    }
};

unsigned long tcp_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.tcp_statistics, field); }

TEST_F(tcp_syn_wire, syn_header_options_and_the_schedule_to_the_timeout)
{
    init_net.ipv4.sysctl_tcp_syn_retries = 2;
    unsigned long opens = tcp_mib(TCP_MIB_ACTIVEOPENS), retrans = tcp_mib(TCP_MIB_RETRANSSEGS);
    unsigned long t0 = jiffies;
    ASSERT_EQ(connect_to(5), -EINPROGRESS);
    EXPECT_EQ(tcp_mib(TCP_MIB_ACTIVEOPENS) - opens, 1u);
    msleep(12000);
    auto syns = syns_to(5);
    // A SYN at 0, linear retransmissions at 1..5 s (four timeouts keep the initial RTO),
    // then 7 s; the timeout at 11 s finds 2 + 4 retransmissions done and ends the attempt.
    const unsigned long at[] = {0, 1000, 2000, 3000, 4000, 5000, 7000};
    ASSERT_EQ(syns.size(), std::size(at));
    for (size_t i = 0; i < syns.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(double(syns[i].at - t0), double(at[i]), 2.0);
        EXPECT_EQ(syns[i].seq, syns[0].seq);
        EXPECT_EQ(syns[i].sport, syns[0].sport);
        EXPECT_EQ(syns[i].flags, TCPHDR_SYN);
        EXPECT_EQ(syns[i].doff, 10u);
        ASSERT_EQ(syns[i].options.size(), 20u);
        // MSS: lo's MTU 65536 less 40, at most 65535 - 40.
        EXPECT_EQ(std::vector<u8>(syns[i].options.begin(), syns[i].options.begin() + 8),
                  (std::vector<u8>{2, 4, 0xff, 0xd7, 4, 2, 8, 10}));
        EXPECT_EQ(get_unaligned_be32(&syns[i].options[12]), 0u) << "nothing to echo yet";
        EXPECT_EQ(syns[i].options[16], 1);
        EXPECT_EQ(syns[i].options[17], 3);
        EXPECT_EQ(syns[i].options[18], 3);
    }
    EXPECT_EQ(syns[0].sport % 2, 0) << "connects take even ports";
    EXPECT_EQ(sock_error(), ETIMEDOUT);
    EXPECT_EQ(tcp_mib(TCP_MIB_RETRANSSEGS) - retrans, 6u);
}

TEST_F(tcp_syn_wire, ecn_syns_fall_back_after_their_first_or_second_retransmission)
{
    struct ecn_case {
        u8 setting;
        u16 first, second, third;
    } cases[] = {
        {1, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, TCPHDR_SYN, TCPHDR_SYN},
        {3, TCPHDR_SYN | TCPHDR_AE | TCPHDR_ECE | TCPHDR_CWR, TCPHDR_SYN | TCPHDR_AE | TCPHDR_ECE | TCPHDR_CWR,
         TCPHDR_SYN},
        {2, TCPHDR_SYN, TCPHDR_SYN, TCPHDR_SYN},
    };
    u8 host = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.setting));
        init_net.ipv4.sysctl_tcp_ecn = c.setting;
        ASSERT_EQ(connect_to(host), -EINPROGRESS);
        msleep(2500);
        auto syns = syns_to(host);
        ASSERT_GE(syns.size(), 3u);
        EXPECT_EQ(syns[0].flags, c.first);
        EXPECT_EQ(syns[1].flags, c.second);
        EXPECT_EQ(syns[2].flags, c.third);
        close_now(fd);
        fd = -1;
        host++;
    }
}

} // namespace
