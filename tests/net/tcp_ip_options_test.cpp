// IP options of a connection's first segment, on real sockets over "lo": a client whose SYN
// carries a record-route or timestamp option gets a SYN-ACK with the reply form of that option
// (every hop so far recorded, with a slot filled by the answering host), the accepted
// connection keeps the same options for its own segments, and a reset answering a SYN for a
// closed port echoes them too.  The expected option bytes are worked out from the option
// rules: the sender records its source, the receiver its specific destination, the reply its
// own source.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"

#include <uapi/vorel/if_ether.h>
#include <uapi/vorel/in.h>
#include <uapi/vorel/in_sockopt.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/netdevice.h>
#include <vorel/rtnetlink.h>
#include <vorel/tcp.h>
#include <vorel/tcp_skb.h>

#include <cstring>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;
using bytes = std::vector<u8>;

struct seen_segment {
    u16 sport, dport, flags;
    bytes ip_options;
};
std::vector<seen_segment> seen;

int tap_rcv(skbuff *skb, net_device *, packet_type *, net_device *)
{
    if (skb->pkttype == PACKET_OUTGOING && skb_linearize(skb) == 0) {
        const u8 *ip = skb_mac_header(skb) + ETH_HLEN;
        if (ip[9] == IPPROTO_TCP) {
            unsigned int ihl = (ip[0] & 15) * 4u;
            const u8 *th = ip + ihl;
            seen_segment s;
            s.sport = u16(th[0] << 8 | th[1]);
            s.dport = u16(th[2] << 8 | th[3]);
            s.flags = u16(th[13] | (th[12] & 1) << 8);
            s.ip_options.assign(ip + 20, ip + ihl);
            seen.push_back(s);
        }
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

u32 wire(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

sockaddr_in sin_of(u32 addr, u16 port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = cpu_to_be16(port).raw;
    s.sin_addr = addr;
    return s;
}

class tcp_ip_options : public net_test::netdev_env {
protected:
    packet_type tap = {};
    std::vector<int> fds;

    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        net_device *lo = init_net.loopback_dev;
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
        tap.type = cpu_to_be16(ETH_P_ALL);
        tap.dev = lo;
        tap.rcv = tap_rcv;
        dev_add_pack(&tap);
        seen.clear();
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_now(fd);
        msleep(10);
        dev_remove_pack(&tap);
        seen.clear();
        netdev_env::TearDown();
    }
    int tcp_fd()
    {
        int fd = __sys_socket(AF_INET, SOCK_STREAM | O_NONBLOCK, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    // A client on 127.0.0.1 with the given IP options, connecting to 127.0.0.2:port.
    int client_with(const bytes &opts, u16 port)
    {
        int c = tcp_fd();
        EXPECT_EQ(__sys_bind(c, uput(sin_of(wire(127, 0, 0, 1), 0)), int(sizeof(sockaddr_in))), 0);
        EXPECT_EQ(__sys_setsockopt(c, IPPROTO_IP, IP_OPTIONS, test_user::place(opts.data(), opts.size()),
                                   int(opts.size())),
                  0);
        int r = __sys_connect(c, uput(sin_of(wire(127, 0, 0, 2), port)), int(sizeof(sockaddr_in)));
        EXPECT_EQ(r, -EINPROGRESS);
        msleep(5);
        return c;
    }
    const seen_segment *find(u16 sport, u16 dport, u16 flags) const
    {
        for (const auto &s : seen)
            if (s.sport == sport && s.dport == dport && s.flags == flags)
                return &s;
        return nullptr;
    }
};

const bytes one = {127, 0, 0, 1}, two = {127, 0, 0, 2};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(tcp_ip_options, syn_ack_and_accepted_connection_answer_a_record_route_option)
{
    int l = tcp_fd();
    ASSERT_EQ(__sys_bind(l, uput(sin_of(wire(127, 0, 0, 2), 26101)), int(sizeof(sockaddr_in))), 0);
    ASSERT_EQ(__sys_listen(l, 4), 0);
    // Three empty slots.
    int c = client_with(cat({{7, 15, 4}, bytes(12, 0)}), 26101);
    u16 cport = be16_to_cpu(be16{inet_sk(sock_of(c))->inet_sport});

    const seen_segment *syn = find(cport, 26101, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    // The client's own source in the first slot.
    EXPECT_EQ(syn->ip_options, cat({{7, 15, 8}, one, bytes(8, 0), {0}}));
    const seen_segment *synack = find(26101, cport, TCPHDR_SYN | TCPHDR_ACK);
    ASSERT_NE(synack, nullptr);
    // The listener's specific destination recorded on receipt, then its source as it answers.
    EXPECT_EQ(synack->ip_options, cat({{7, 15, 16}, one, two, two, {0}}));

    EXPECT_EQ(sock_of(c)->sk_state, TCP_ESTABLISHED);
    int a = __sys_accept4(l, nullptr, nullptr, 0);
    ASSERT_GE(a, 0);
    fds.push_back(a);
    // The connection keeps the reply options, and its segments make room for them.
    sock *child = sock_of(a);
    const ip_opts_rcu *opt = inet_sk(child)->inet_opt;
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->opt.optlen, 16);
    EXPECT_NE(opt->opt.rr, 0);
    EXPECT_EQ(inet_csk(child)->icsk_ext_hdr_len, 16u);
}

TEST_F(tcp_ip_options, syn_ack_answers_a_timestamp_option_with_its_own_time)
{
    int l = tcp_fd();
    ASSERT_EQ(__sys_bind(l, uput(sin_of(wire(127, 0, 0, 2), 26102)), int(sizeof(sockaddr_in))), 0);
    ASSERT_EQ(__sys_listen(l, 4), 0);
    // Timestamps only (flag nibble 0), three slots.
    int c = client_with(cat({{68, 16, 5, 0}, bytes(12, 0)}), 26102);
    u16 cport = be16_to_cpu(be16{inet_sk(sock_of(c))->inet_sport});

    const seen_segment *syn = find(cport, 26102, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    ASSERT_EQ(syn->ip_options.size(), 16u);
    EXPECT_EQ(bytes(syn->ip_options.begin(), syn->ip_options.begin() + 4), (bytes{68, 16, 9, 0}));
    EXPECT_EQ(bytes(syn->ip_options.begin() + 8, syn->ip_options.end()), bytes(8, 0));
    const seen_segment *synack = find(26102, cport, TCPHDR_SYN | TCPHDR_ACK);
    ASSERT_NE(synack, nullptr);
    ASSERT_EQ(synack->ip_options.size(), 16u);
    // Every slot used: the sender's time, the receiver's, the answer's; none older than the one before.
    EXPECT_EQ(bytes(synack->ip_options.begin(), synack->ip_options.begin() + 4), (bytes{68, 16, 17, 0}));
    EXPECT_EQ(bytes(synack->ip_options.begin() + 4, synack->ip_options.begin() + 8),
              bytes(syn->ip_options.begin() + 4, syn->ip_options.begin() + 8));
    u32 t1 = get_unaligned_be32(&synack->ip_options[4]), t2 = get_unaligned_be32(&synack->ip_options[8]),
        t3 = get_unaligned_be32(&synack->ip_options[12]);
    EXPECT_LE(t1, t2);
    EXPECT_LE(t2, t3);
    EXPECT_EQ(sock_of(c)->sk_state, TCP_ESTABLISHED);
}

TEST_F(tcp_ip_options, reset_for_a_closed_port_echoes_the_syn_options)
{
    int c = client_with(cat({{7, 15, 4}, bytes(12, 0)}), 26103);
    u16 cport = be16_to_cpu(be16{inet_sk(sock_of(c))->inet_sport});
    const seen_segment *rst = find(26103, cport, TCPHDR_RST | TCPHDR_ACK);
    ASSERT_NE(rst, nullptr);
    EXPECT_EQ(rst->ip_options, cat({{7, 15, 16}, one, two, two, {0}}));
    EXPECT_EQ(sock_of(c)->sk_state, TCP_CLOSE);
}

} // namespace
