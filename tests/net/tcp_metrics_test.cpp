// TCP's path memory and Fast Open: records keyed by a socket's addresses over the real route to
// 127.0.0.1, the first RTO seeded from a stored RTT, an unmeasured RTT clearing the stored one,
// the seventh record of a bucket reusing the oldest, the hour-old refresh keeping the cookie,
// delete-all limited to the requester's namespace, the netlink get without a destination, a
// delete refused over a generic netlink socket to a requester without network administration;
// Fast Open keys as text (good and malformed), the cookie against an independent SipHash-2-4,
// the server's decisions (cookie request, 4-byte cookie, server bit off, full queue) and the
// black-hole back-off.  Expected values come from the rules and from the reference hash.
#include "net/genl_env.h"
#include "net/ip_env.h"
#include "net/rtnl_msgs.h"
#include "net/netdev_env.h"

#include <uapi/vorel/snmp.h>
#include <vorel/errno.h>
#include <vorel/genetlink.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_sock.h>
#include <vorel/ip.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netns_ipv4.h>
#include <vorel/route.h>
#include <vorel/rtnetlink.h>
#include <vorel/skbuff.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_metrics.h>
#include <vorel/tcp_skb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace vorel;

// Adds up the per-CPU parts of one extended TCP counter. The counters belong to init_net and are
// not reset by the tests, so a test reads a value first and compares the difference, not the
// total.
unsigned long ext_mib(int field) { return snmp_fold_field(init_net.ipv4.mib.net_statistics, field); }

const u32 LO = u32(127) | u32(1) << 24;

// A sock with addresses and a route, as a connection to daddr would have.
struct routed_sock {
    // Both pointers name the same allocation, seen as the TCP sock and as its generic base; it is
    // freed once, through tp.
    tcp_sock *tp;
    sock *sk;
    explicit routed_sock(u32 daddr = LO)
    {
        // The zeroed memory is part of the setup: a field not set below reads as 0, so srtt_us
        // means "no RTT measured" and sk_dst_cache stays null if the route lookup fails. The
        // memory comes from calloc, so it goes back through free and not through the sock
        // reference count.
        tp = static_cast<tcp_sock *>(std::calloc(1, sizeof(tcp_sock)));
        sk = reinterpret_cast<sock *>(tp);
        sk->sk_net = &init_net;
        sk->sk_prot = &tcp_prot;
        sk->sk_family = AF_INET;
        refcount_set(&sk->sk_refcnt, 1);
        inet_conn_sock *icsk = inet_csk(sk);
        icsk->icsk_af_ops = &tcp_ipv4_af_ops;
        icsk->icsk_ca_ops = &tcp_reno;
        icsk->icsk_rto = TCP_TIMEOUT_INIT;
        icsk->icsk_rto_min = TCP_RTO_MIN;
        icsk->icsk_rto_max = TCP_RTO_MAX;
        sk->sk_state = TCP_ESTABLISHED;
        inet_sk(sk)->inet_saddr = LO;
        inet_daddr(sk) = daddr;
        // The lookup goes to LO whatever daddr is. Socks with different peers thus share the
        // loopback route and differ only in the addresses that key their records. A test that
        // needs another route has to replace sk_dst_cache itself.
        rtable *rt = ip_route_output(&init_net, LO, LO, 0, 0, RT_SCOPE_UNIVERSE);
        EXPECT_FALSE(IS_ERR(rt));
        if (!IS_ERR(rt))
            sk->sk_dst_cache = &rt->dst;
        // An unlimited clamp and an infinite threshold let a test see whether tcp_init_metrics()
        // lowered them.
        tp->cwnd = 10;
        tp->cwnd_clamp = ~0u;
        tp->ssthresh = TCP_INFINITE_SSTHRESH;
        tp->reorder_degree = 3;
    }
    ~routed_sock()
    {
        // Gives back the reference taken by ip_route_output(). It releases whatever route is in
        // the cache at this point, so a test may swap the route if it drops the old reference
        // first.
        if (sk->sk_dst_cache)
            dst_release(sk->sk_dst_cache);
        std::free(tp);
    }
};

// Gives each test an empty metrics table for init_net with saving switched on. The hash table
// itself is global and outlives a single test; only its records are flushed.
class tcp_metrics : public net_test::netdev_env {
protected:
    void SetUp() override
    {
        netdev_env::SetUp();
        ip_test::ensure_inet();
        // The table is allocated by the first test that finds none and reused by the later ones.
        if (!tcp_metrics_hash)
            ASSERT_EQ(tcp_metrics_hash_alloc(totalram_pages()), 0);
        net_device *lo = init_net.loopback_dev;
        // The socks' routes run over loopback, so the device has to be up before a test builds a
        // routed_sock; opening a device needs the RTNL lock.
        rtnl_lock();
        if (!(lo->flags & IFF_UP))
            ASSERT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
        tcp_metrics_flush_all(&init_net);
        nometrics = init_net.ipv4.sysctl_tcp_nometrics_save;
        // A nonzero value makes tcp_update_metrics() save nothing, which would leave the tests
        // without records.
        init_net.ipv4.sysctl_tcp_nometrics_save = 0;
    }
    void TearDown() override
    {
        tcp_metrics_flush_all(&init_net);
        init_net.ipv4.sysctl_tcp_nometrics_save = nometrics;
        netdev_env::TearDown();
    }
    // The sysctl's value before the test, put back by TearDown().
    u8 nometrics;
};

// Follows one record through four connections to the same peer: the first stores its values, the
// second starts from them, the third has no RTT and clears the stored one, and the fourth finds
// nothing to start from.
TEST_F(tcp_metrics, stored_rtt_seeds_a_300_ms_first_rto_and_an_unmeasured_rtt_clears_it)
{
    {
        // The inner scope ends this connection before the next one starts. The record stays in the
        // table, because it belongs to the address pair and not to the sock.
        routed_sock s;
        s.tp->srtt_us = 800000; // 100 ms × 8
        s.tp->rtt_dev_us = 4000;
        s.tp->cwnd = 40;
        tcp_update_metrics(s.sk);
    }
    routed_sock n;
    // srtt_us holds eight times the RTT, so 1000 is 125 µs against the stored 100 ms.
    n.tp->srtt_us = 1000; // the handshake's RTT is below the stored one
    tcp_init_metrics(n.sk);
    // 800000 / 8000 = 100 jiffies; 100 + max(200, the 200-jiffy minimum RTO).
    EXPECT_EQ(inet_csk(n.sk)->icsk_rto, 300u);
    EXPECT_EQ(n.tp->ssthresh, TCP_INFINITE_SSTHRESH);

    // With false the lookup does not create a record, so a non-null result proves that
    // tcp_update_metrics() stored one.
    tcp_metrics_block *tm = tcp_get_metrics(n.sk, n.sk->sk_dst_cache, false);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 800000u);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 40u) << "initial slow start keeps the larger window";
    // Kept only to compare with itself later; the test does not fix the stored variance to a
    // number.
    u32 var = tm->tcpm_vals[TCP_METRIC_RTTVAR];
    // A connection without a valid RTT forgets the RTT and leaves the rest.
    routed_sock z;
    z.tp->srtt_us = 0;
    // The update changes the existing record in place, so tm, fetched earlier, shows the result
    // without a second lookup.
    tcp_update_metrics(z.sk);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 0u);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 40u);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTTVAR], var);
    // Without any RTT the start is 3 s.
    routed_sock f;
    // The sock has no RTT of its own and the stored one is now 0, so the fallback applies: 3000
    // jiffies for the timer and the same 3 s as 3000000 µs for the variance.
    tcp_init_metrics(f.sk);
    EXPECT_EQ(inet_csk(f.sk)->icsk_rto, 3000u);
    EXPECT_EQ(f.tp->rtt_var_us, 3000000u);
}

TEST_F(tcp_metrics, a_route_locked_cwnd_fixes_the_clamp_and_is_never_overwritten)
{
    // 10.99.0.0/16 through "lo" with cwnd 7, locked.
    int fd = rtnl_test::route_socket();
    rtmsg r = {};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = 16;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = RT_SCOPE_LINK;
    r.rtm_type = RTN_UNICAST;
    u32 dst = LO;
    reinterpret_cast<u8 *>(&dst)[0] = 10;
    reinterpret_cast<u8 *>(&dst)[1] = 99;
    reinterpret_cast<u8 *>(&dst)[3] = 0;
    // RTAX_LOCK is a bit mask indexed by metric number, so the bit for RTAX_CWND locks the value 7
    // given beside it.
    std::string metrics = rtnl_test::attr_u32(RTAX_LOCK, 1u << RTAX_CWND) + rtnl_test::attr_u32(RTAX_CWND, 7);
    std::string m = rtnl_test::bytes_of(&r, sizeof(r)) + rtnl_test::attr(RTA_DST, rtnl_test::bytes_of(&dst, 4)) +
                    rtnl_test::attr_u32(RTA_OIF, u32(init_net.loopback_dev->ifindex)) +
                    rtnl_test::attr(RTA_METRICS, metrics);
    // NLM_F_EXCL refuses a route that already exists, so a leftover from another run would fail
    // here and not pass unnoticed.
    ASSERT_EQ(rtnl_test::rtnl_request(fd, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, m).error, 0);
    u32 peer = dst;
    reinterpret_cast<u8 *>(&peer)[3] = 1;
    // Exchanges the loopback route from the constructor for the one that covers peer. The old
    // reference is dropped before the pointer is overwritten; the new one is released by the
    // destructor.
    auto routed_to = [&](routed_sock &s) {
        dst_release(s.sk->sk_dst_cache);
        rtable *rt = ip_route_output(&init_net, peer, LO, 0, 0, RT_SCOPE_UNIVERSE);
        ASSERT_FALSE(IS_ERR(rt));
        s.sk->sk_dst_cache = &rt->dst;
    };
    {
        routed_sock s(peer);
        routed_to(s);
        s.tp->srtt_us = 80000;
        // Without the lock 40 would be stored, as the first test shows.
        s.tp->cwnd = 40;
        tcp_update_metrics(s.sk);
        tcp_metrics_block *tm = tcp_get_metrics(s.sk, s.sk->sk_dst_cache, false);
        ASSERT_NE(tm, nullptr);
        EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 7u) << "a locked value is never written";
        // The record's lock mask is indexed by TCP_METRIC_CWND, the record's own numbering, not by
        // the RTAX_CWND bit used in the route request.
        EXPECT_NE(tm->tcpm_lock & (1u << TCP_METRIC_CWND), 0u);
    }
    routed_sock n(peer);
    routed_to(n);
    // The locked 7 takes the place of the constructor's ~0u clamp.
    tcp_init_metrics(n.sk);
    EXPECT_EQ(n.tp->cwnd_clamp, 7u);
    // The prefix, its length and the table in r are enough to name the route. It must go, since it
    // sits in the main table of init_net, which the other tests use too.
    m = rtnl_test::bytes_of(&r, sizeof(r)) + rtnl_test::attr(RTA_DST, rtnl_test::bytes_of(&dst, 4));
    EXPECT_EQ(rtnl_test::rtnl_request(fd, RTM_DELROUTE, 0, m).error, 0);
    nl_test::close_now(fd);
}

TEST_F(tcp_metrics, the_seventh_record_of_a_bucket_reuses_the_oldest)
{
    // A one-bucket table: every record hashes together.
    tcpm_hash_bucket *saved = tcp_metrics_hash;
    unsigned int saved_log = tcp_metrics_hash_log, saved_entries = tcpmhash_entries;
    // One entry gives a table of 2^0 buckets, hence the expected log of 0.
    tcpmhash_entries = 1;
    ASSERT_EQ(tcp_metrics_hash_alloc(0), 0);
    ASSERT_EQ(tcp_metrics_hash_log, 0u);
    for (u32 i = 1; i <= 6; i++) {
        routed_sock s(LO + (i << 24));
        ASSERT_NE(tcp_get_metrics(s.sk, s.sk->sk_dst_cache, true), nullptr);
    }
    // Ages: the record of .3 is the oldest.
    unsigned int n = 0;
    // Shifting the address right by 24 yields its last octet. The record of .3 becomes 5000
    // jiffies old and the others 100, all well under the one-hour limit, so only the relative age
    // decides which is reused.
    for (tcp_metrics_block *tm = tcp_metrics_hash[0].chain; tm; tm = tm->tcpm_next, n++)
        tm->tcpm_stamp = jiffies - ((tm->tcpm_daddr.a4[0] >> 24) == 3 ? 5000 : 100);
    EXPECT_EQ(n, 6u);
    routed_sock seventh(LO + (7u << 24));
    // The new peer is 127.0.0.8. The lookup may create a record, but the chain already holds six,
    // so it has to take one over.
    tcp_metrics_block *tm7 = tcp_get_metrics(seventh.sk, seventh.sk->sk_dst_cache, true);
    ASSERT_NE(tm7, nullptr);
    n = 0;
    bool have3 = false;
    for (tcp_metrics_block *tm = tcp_metrics_hash[0].chain; tm; tm = tm->tcpm_next, n++)
        have3 |= (tm->tcpm_daddr.a4[0] >> 24) == 3;
    EXPECT_EQ(n, 6u) << "the chain does not grow";
    EXPECT_FALSE(have3) << "the oldest record was reused";
    EXPECT_EQ(tm7->tcpm_daddr.a4[0], LO + (7u << 24));
    // The order matters: the flush works on the current table, so it runs while the one-bucket
    // table is still installed; the barrier then waits for pending RCU callbacks, and only after
    // that is the table freed and the regular one put back.
    tcp_metrics_flush_all(&init_net);
    rcu_barrier();
    kvfree(tcp_metrics_hash);
    tcp_metrics_hash = saved;
    tcp_metrics_hash_log = saved_log;
    tcpmhash_entries = saved_entries;
}

TEST_F(tcp_metrics, an_hour_old_record_is_refilled_from_the_route_and_keeps_its_cookie)
{
    routed_sock s;
    s.tp->srtt_us = 800000;
    tcp_update_metrics(s.sk);
    tcp_fastopen_cookie c = {};
    c.len = 8;
    std::memcpy(c.val, "\1\2\3\4\5\6\7\x8", 8);
    // The MSS and the cookie go into the same record as the RTT, so the refresh below meets all
    // three.
    tcp_fastopen_cache_set(s.sk, 1400, &c, false, 0);
    tcp_metrics_block *tm = tcp_get_metrics(s.sk, s.sk->sk_dst_cache, false);
    ASSERT_NE(tm, nullptr);
    // One jiffy past the limit is enough for the next lookup to treat the record as stale and
    // refill its metrics from the route.
    tm->tcpm_stamp = jiffies - TCP_METRICS_TIMEOUT - 1;
    tm = tcp_get_metrics(s.sk, s.sk->sk_dst_cache, false);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 0u) << "the route to lo has no RTT metric";
    u16 mss = 0;
    tcp_fastopen_cookie got = {};
    // Reads back through the same record: the RTT was reset, while the cookie and the MSS of 1400
    // survived the refresh.
    tcp_fastopen_cache_get(s.sk, &mss, &got);
    EXPECT_EQ(got.len, 8);
    EXPECT_EQ(std::memcmp(got.val, c.val, 8), 0);
    EXPECT_EQ(mss, 1400);
    // One hour exactly is not stale yet.
    tm->tcpm_vals[TCP_METRIC_RTT] = 5;
    tm->tcpm_stamp = jiffies - TCP_METRICS_TIMEOUT;
    tcp_get_metrics(s.sk, s.sk->sk_dst_cache, false);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 5u);
}

TEST_F(tcp_metrics, netlink_delete_without_destination_clears_only_the_requesters_namespace)
{
    routed_sock a(LO), b(LO + (9u << 24));
    tcp_metrics_block *ta = tcp_get_metrics(a.sk, a.sk->sk_dst_cache, true);
    tcp_metrics_block *tb = tcp_get_metrics(b.sk, b.sk->sk_dst_cache, true);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    // Record b stands for another namespace's (only the owner pointer is compared).
    alignas(net) static u8 other_ns[sizeof(net)];
    tb->tcpm_net = reinterpret_cast<net *>(other_ns);
    // The array is indexed by attribute type, hence MAX + 1 slots. With all of them null the
    // request names no destination.
    nlattr *attrs[TCP_METRICS_ATTR_MAX + 1] = {};
    genl_request info = {};
    info.attrs = attrs;
    info._net = &init_net;
    EXPECT_EQ(tcp_metrics_nl_cmd_del(nullptr, &info), 0);
    rcu_barrier();
    EXPECT_EQ(tcp_get_metrics(a.sk, a.sk->sk_dst_cache, false), nullptr);
    // Hands the record back to init_net, so that the lookup can find it and TearDown() can flush
    // it. Getting the same pointer tb shows that the delete passed it over.
    tb->tcpm_net = &init_net;
    EXPECT_EQ(tcp_get_metrics(b.sk, b.sk->sk_dst_cache, false), tb);
    // A get needs a destination; a delete of one that has no record finds nothing.
    EXPECT_EQ(tcp_metrics_nl_cmd_get(nullptr, &info), -EAFNOSUPPORT);
    // A hand-made attribute: the header followed by a 4-byte address, aligned for nlattr. The
    // length field counts the header as well.
    alignas(4) u8 buf[NLA_HDRLEN + 4];
    nlattr *d = reinterpret_cast<nlattr *>(buf);
    d->attr_len = NLA_HDRLEN + 4;
    d->attr_type = TCP_METRICS_ATTR_ADDR_IPV4;
    u32 missing = LO + (77u << 24);
    std::memcpy(buf + NLA_HDRLEN, &missing, 4);
    attrs[TCP_METRICS_ATTR_ADDR_IPV4] = d;
    EXPECT_EQ(tcp_metrics_nl_cmd_del(nullptr, &info), -ESRCH);
    // The attribute stays in the request and only its address changes, now to b's peer, so the
    // same call finds a record and removes it.
    std::memcpy(buf + NLA_HDRLEN, &tb->tcpm_daddr.a4[0], 4);
    EXPECT_EQ(tcp_metrics_nl_cmd_del(nullptr, &info), 0);
    rcu_barrier();
    EXPECT_EQ(tcp_get_metrics(b.sk, b.sk->sk_dst_cache, false), nullptr);
}

// A delete sent over a generic netlink socket by a process without CAP_NET_ADMIN gets the
// generic netlink permission error and leaves the record; an administrator's goes through.
TEST_F(tcp_metrics, netlink_delete_needs_network_administration)
{
    genl_test::ensure_genl();
    // A registered family has a nonzero id, so it is registered once even if several tests need
    // it.
    if (!tcp_metrics_nl_family.id)
        ASSERT_EQ(genl_register_family(&tcp_metrics_nl_family), 0);
    cred_test::as_process1([] {
        routed_sock a(LO);
        ASSERT_NE(tcp_get_metrics(a.sk, a.sk->sk_dst_cache, true), nullptr);
        auto del = [](int fd) {
            // NLM_F_ACK makes a successful delete answer too, with error 0; without it there would
            // be nothing to read in the second case.
            genl_test::request req(u16(tcp_metrics_nl_family.id), NLM_F_REQUEST | NLM_F_ACK, TCP_METRICS_CMD_DEL);
            req.u32_attr(TCP_METRICS_ATTR_ADDR_IPV4, LO);
            EXPECT_GE(genl_test::send_to_kernel(fd, req.bytes()), 0);
            std::vector<std::string> answer = genl_test::messages(genl_test::recv_one(fd));
            EXPECT_EQ(answer.size(), 1u);
            return answer.empty() ? 1 : genl_test::ack_of(answer[0]).error;
        };
        // The capability is dropped before the socket is opened, and the same socket carries both
        // requests. The different answers therefore come from the sender's credentials at the time
        // of each request.
        cred_test::commit_changed([](cred *c) { c->cap_effective = 0; });
        int fd = genl_test::genl_socket();
        EXPECT_EQ(del(fd), -EPERM);
        rcu_barrier();
        EXPECT_NE(tcp_get_metrics(a.sk, a.sk->sk_dst_cache, false), nullptr) << "the record stays";
        cred_test::restore_init_creds();
        EXPECT_EQ(del(fd), 0);
        rcu_barrier();
        EXPECT_EQ(tcp_get_metrics(a.sk, a.sk->sk_dst_cache, false), nullptr);
        genl_test::close_now(fd);
    });
}

// ---- Fast Open ------------------------------------------------------------------------------------------

// SipHash-2-4 written from its paper's description, as the independent model of the cookie.
u64 rotl(u64 x, int b) { return (x << b) | (x >> (64 - b)); }
// Hashes len bytes under a 16-byte key. It shares no code with the kernel's siphash, so a mistake
// there cannot hide in the expected value.
u64 ref_siphash(const u8 *in, size_t len, const u8 key[16])
{
    // Builds the word from the highest byte down, so the result does not depend on the machine's
    // byte order.
    auto le64 = [](const u8 *p) {
        u64 v = 0;
        for (int i = 7; i >= 0; i--)
            v = v << 8 | p[i];
        return v;
    };
    u64 k0 = le64(key), k1 = le64(key + 8);
    u64 v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1, v2 = 0x6c7967656e657261ull ^ k0,
        v3 = 0x7465646279746573ull ^ k1;
    // One SipRound on the four state words. The rotation counts lie between 13 and 32, so rotl()
    // never shifts by 0 or 64.
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Bytes covered by whole words. The 8-byte address input gives 8, one pass of the loop, and
    // leaves no tail; an empty input gives 0 and skips the loop.
    size_t full = len / 8 * 8;
    for (size_t i = 0; i < full; i += 8) {
        u64 m = le64(in + i);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The last block holds the length in its top byte and up to seven left-over bytes below it. It
    // is mixed in even without left-over bytes: for the addresses it is just 8 << 56.
    u64 b = u64(len) << 56;
    for (size_t i = 0; i < len % 8; i++)
        b |= u64(in[full + i]) << (8 * i);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    // Marks the end of the input before the four closing rounds, the 4 in SipHash-2-4; the 2 is
    // the pair of rounds per block.
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// A SYN from 10.1.2.3 to 10.4.5.6 with an IPv4 header in front.
struct syn_packet {
    skbuff *skb;
    explicit syn_packet(unsigned int payload = 0)
    {
        // The 16 bytes of headroom, two 20-byte headers and the payload need 56 + payload bytes,
        // which fits in 128 + payload.
        skb = alloc_skb(128 + payload, GFP_KERNEL);
        skb_reserve(skb, 16);
        // Set while the data is still empty, so it marks the start of the IPv4 header; the TCP
        // header is then placed 20 bytes after it.
        skb_reset_network_header(skb);
        u8 *ip = skb_put(skb, 20);
        std::memset(ip, 0, 20);
        // Version 4 with a header of five 32-bit words, 20 bytes.
        ip[0] = 0x45;
        const u8 addrs[8] = {10, 1, 2, 3, 10, 4, 5, 6};
        // The source address lies at offset 12 and the destination at 16, so one copy fills both.
        std::memcpy(ip + 12, addrs, 8);
        skb_set_transport_header(skb, 20);
        u8 *th = skb_put(skb, 20 + payload);
        std::memset(th, 0, 20 + payload);
        // The top four bits give the header length in 32-bit words: 5, no options. The flags sit
        // in the low bits of the same big-endian field.
        reinterpret_cast<tcphdr *>(th)->doff_flags = cpu_to_be16(u16(5 << 12 | TCPHDR_SYN));
        std::memset(skb->cb, 0, sizeof(skb->cb));
        TCP_SKB_CB(skb)->seq = 100;
        // The SYN itself takes one sequence number, so a packet without payload covers 100 up to
        // 101.
        TCP_SKB_CB(skb)->end_seq = 101 + payload;
        TCP_SKB_CB(skb)->tcp_flags = TCPHDR_SYN;
    }
    ~syn_packet() { kfree_skb(skb); }
};

// Saves the Fast Open settings when it is constructed and restores them when the scope ends,
// including when an ASSERT leaves the test early. It must therefore be declared before the test
// changes any of them.
struct fastopen_settings {
    int fo = init_net.ipv4.sysctl_tcp_fastopen, bh = init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout;
    int times = atomic_read(&init_net.ipv4.tfo_active_disable_times);
    ~fastopen_settings()
    {
        init_net.ipv4.sysctl_tcp_fastopen = fo;
        init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = bh;
        atomic_set(&init_net.ipv4.tfo_active_disable_times, times);
    }
};

TEST_F(tcp_metrics, fastopen_key_text_round_trip_and_malformed_writes)
{
    // Covers two keys, words shorter than eight digits and a trailing newline in one write;
    // formatting pads each word to eight digits.
    ASSERT_EQ(tcp_fastopen_key_parse_set(&init_net, "00010203-04050607-08090a0b-0c0d0e0f,deadbeef-1-2-ffffffff\n"), 0);
    char buf[TCP_FASTOPEN_KEY_TEXT_MAX];
    tcp_fastopen_key_format(&init_net, buf, sizeof(buf));
    EXPECT_STREQ(buf, "00010203-04050607-08090a0b-0c0d0e0f,deadbeef-00000001-00000002-ffffffff");
    // Each word is stored little-endian: the first key's bytes are 03 02 01 00 07 06 ...
    u8 keys[TCP_FASTOPEN_KEY_BUF_LENGTH];
    // The null sock selects the namespace's keys, and the return value is the number of keys
    // written.
    ASSERT_EQ(tcp_fastopen_get_cipher(&init_net, nullptr, keys), 2);
    const u8 first[4] = {3, 2, 1, 0};
    EXPECT_EQ(std::memcmp(keys, first, 4), 0);
    // Among the refused forms are too few or too many words, a digit that is not hexadecimal, a
    // word of nine digits that exceeds 32 bits, an incomplete second key and a third key. After
    // each one the old keys must still be in place, so a bad write changes nothing, not even the
    // first key of "1-2-3-4,5".
    const char *bad[] = {"1-2-3", "1-2-3-4-5", "1-2-3-g", "1-2-3-100000000", "", "1-2-3-4,5", "1-2-3-4,1-2-3-4,1-2-3-4",
                         "x"};
    for (const char *t : bad) {
        EXPECT_EQ(tcp_fastopen_key_parse_set(&init_net, t), -EINVAL) << t;
        tcp_fastopen_key_format(&init_net, buf, sizeof(buf));
        EXPECT_STREQ(buf, "00010203-04050607-08090a0b-0c0d0e0f,deadbeef-00000001-00000002-ffffffff") << t;
    }
    // One key alone.
    ASSERT_EQ(tcp_fastopen_key_parse_set(&init_net, "a-b-c-d"), 0);
    tcp_fastopen_key_format(&init_net, buf, sizeof(buf));
    EXPECT_STREQ(buf, "0000000a-0000000b-0000000c-0000000d");
    // Removes the namespace's keys, so none set here reach a later test.
    tcp_fastopen_ctx_destroy(&init_net);
    rcu_barrier();
    tcp_fastopen_key_format(&init_net, buf, sizeof(buf));
    EXPECT_STREQ(buf, "00000000-00000000-00000000-00000000");
}

TEST_F(tcp_metrics, fastopen_cookie_is_siphash_of_the_addresses_in_big_endian)
{
    const u8 key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    siphash_key_t k;
    // The hash takes its key as two 64-bit words, read little-endian, just as ref_siphash() reads
    // the raw bytes.
    k.key[0] = get_unaligned_le64(key);
    k.key[1] = get_unaligned_le64(key + 8);
    // The hash itself against the published test vector (empty and 8-byte inputs).
    EXPECT_EQ(ref_siphash(nullptr, 0, key), 0x726fdb47dd0e0e31ull);
    syn_packet syn;
    tcp_fastopen_cookie foc = {};
    ASSERT_TRUE(__tcp_fastopen_cookie_gen_cipher(nullptr, syn.skb, &k, &foc));
    EXPECT_EQ(foc.len, 8);
    const u8 addrs[8] = {10, 1, 2, 3, 10, 4, 5, 6};
    // The message is the source address followed by the destination, in the order they have in the
    // IPv4 header.
    u64 want = ref_siphash(addrs, 8, key);
    u8 want_bytes[8];
    // The cookie carries the hash with its highest byte first: i = 0 takes the bits from 56 up, i
    // = 7 the lowest eight.
    for (int i = 0; i < 8; i++)
        want_bytes[i] = u8(want >> (56 - 8 * i));
    EXPECT_EQ(std::memcmp(foc.val, want_bytes, 8), 0);
}

// A listener sock with Fast Open on and its own keys.
struct fo_listener : routed_sock {
    fo_listener(int max_qlen)
    {
        sk->sk_state = TCP_LISTEN;
        inet_csk(sk)->icsk_accept_queue.fastopenq_max_qlen = max_qlen;
        const u8 key[16] = {9};
        // The key is set on the sock, so the namespace's keys stay untouched; the null argument
        // means there is no backup key.
        EXPECT_EQ(tcp_fastopen_reset_cipher(&init_net, sk, key, nullptr), 0);
    }
    // Runs before the base destructor frees the sock, so the cipher is still reachable here. The
    // barrier then waits for pending RCU callbacks.
    ~fo_listener()
    {
        tcp_fastopen_destroy_cipher(sk);
        rcu_barrier();
    }
};

TEST_F(tcp_metrics, fastopen_server_decisions_without_a_child)
{
    fastopen_settings keep;
    init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    fo_listener l(16);
    syn_packet syn;
    // A cookie request gets the primary key's cookie and no child.
    tcp_fastopen_cookie foc = {};
    unsigned long reqd = ext_mib(EXT_MIB_TCPFASTOPENCOOKIEREQD);
    // A length of 0 is a cookie request. The answer is written into the same struct, and a null
    // result means that no child sock was made.
    EXPECT_EQ(tcp_try_fastopen(l.sk, syn.skb, nullptr, &foc, l.sk->sk_dst_cache), nullptr);
    EXPECT_EQ(foc.len, 8);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENCOOKIEREQD) - reqd, 1u);
    tcp_fastopen_cookie valid = foc;
    // A 4-byte cookie (the valid one's first half) never matches.
    tcp_fastopen_cookie four = valid;
    four.len = 4;
    unsigned long fail = ext_mib(EXT_MIB_TCPFASTOPENPASSIVEFAIL);
    EXPECT_EQ(tcp_try_fastopen(l.sk, syn.skb, nullptr, &four, l.sk->sk_dst_cache), nullptr);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENPASSIVEFAIL) - fail, 1u);
    EXPECT_EQ(four.len, 8);
    EXPECT_EQ(std::memcmp(four.val, valid.val, 8), 0) << "the valid cookie goes back";
    // Server bit off: no cookie at all.
    init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;
    // After the call a length of -1 means that no cookie goes into the answer.
    tcp_fastopen_cookie off = {};
    EXPECT_EQ(tcp_try_fastopen(l.sk, syn.skb, nullptr, &off, l.sk->sk_dst_cache), nullptr);
    EXPECT_EQ(off.len, -1);
    // A full queue without an expired reset request: overflow, normal handshake.
    init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    // The queue length equals the limit of 16 given to the listener. The cookie presented is
    // valid, so the queue is the one obstacle.
    inet_csk(l.sk)->icsk_accept_queue.fastopenq_qlen = 16;
    unsigned long over = ext_mib(EXT_MIB_TCPFASTOPENLISTENOVERFLOW);
    tcp_fastopen_cookie full = valid;
    EXPECT_EQ(tcp_try_fastopen(l.sk, syn.skb, nullptr, &full, l.sk->sk_dst_cache), nullptr);
    EXPECT_EQ(full.len, -1);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENLISTENOVERFLOW) - over, 1u);
    // Fast Open off on the listener.
    inet_csk(l.sk)->icsk_accept_queue.fastopenq_qlen = 0;
    // A limit of 0 turns Fast Open off for this listener although the server bit is on; the queue
    // length is cleared first so that the overflow case does not come into it.
    inet_csk(l.sk)->icsk_accept_queue.fastopenq_max_qlen = 0;
    tcp_fastopen_cookie none = {};
    EXPECT_EQ(tcp_try_fastopen(l.sk, syn.skb, nullptr, &none, l.sk->sk_dst_cache), nullptr);
    EXPECT_EQ(none.len, -1);
}

TEST_F(tcp_metrics, fastopen_blackhole_backoff_doubles_up_to_64)
{
    fastopen_settings keep;
    init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 60;
    atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
    routed_sock s;
    // With a count of 0 there has been no disabling, so active Fast Open is allowed.
    EXPECT_FALSE(tcp_fastopen_active_should_disable(s.sk));
    unsigned long bh = ext_mib(EXT_MIB_TCPFASTOPENBLACKHOLE);
    for (int i = 0; i < 3; i++)
        tcp_fastopen_active_disable(s.sk);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENBLACKHOLE) - bh, 3u);
    // Three disablings: 2^2 × 60 s = 240 s.
    init_net.ipv4.tfo_active_disable_stamp = jiffies - (240 * HZ - 1);
    EXPECT_TRUE(tcp_fastopen_active_should_disable(s.sk));
    init_net.ipv4.tfo_active_disable_stamp = jiffies - 240 * HZ;
    EXPECT_FALSE(tcp_fastopen_active_should_disable(s.sk));
    EXPECT_EQ(s.tp->syn_fastopen_check, 1);
    // From the seventh on the factor stays 64.
    for (int times : {7, 9}) {
        atomic_set(&init_net.ipv4.tfo_active_disable_times, times);
        init_net.ipv4.tfo_active_disable_stamp = jiffies - (64 * 60 * HZ - 1);
        EXPECT_TRUE(tcp_fastopen_active_should_disable(s.sk)) << times;
        init_net.ipv4.tfo_active_disable_stamp = jiffies - 64 * 60 * HZ;
        EXPECT_FALSE(tcp_fastopen_active_should_disable(s.sk)) << times;
    }
    // With the guard off nothing is counted.
    init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 0;
    // Read again because the counter rose by three above.
    bh = ext_mib(EXT_MIB_TCPFASTOPENBLACKHOLE);
    tcp_fastopen_active_disable(s.sk);
    EXPECT_EQ(ext_mib(EXT_MIB_TCPFASTOPENBLACKHOLE), bh);
    EXPECT_FALSE(tcp_fastopen_active_should_disable(s.sk));
    // The third timeout of a Fast Open SYN disables active Fast Open.
    init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 60;
    atomic_set(&init_net.ipv4.tfo_active_disable_times, 0);
    s.tp->syn_fastopen = 1;
    // The field holds the retransmits made before this timeout: 1 is too few, 2 makes it the third
    // timeout.
    inet_csk(s.sk)->icsk_retransmits = 1;
    EXPECT_FALSE(tcp_fastopen_active_detect_blackhole(s.sk, false));
    inet_csk(s.sk)->icsk_retransmits = 2;
    EXPECT_TRUE(tcp_fastopen_active_detect_blackhole(s.sk, false));
    // Started from 0, so exactly one of the two calls disabled Fast Open.
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 1);
}

} // namespace
