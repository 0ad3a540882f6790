// TCP's core, ports and registries on the hosted kernel: Reno's building blocks with the
// values worked by hand from their definitions (slow start from 8 to a threshold of 10 with 5
// segments acknowledged leaves 3, additive increase with a credit of 9 out of 10 and 3 more
// adds one segment and leaves 2, half of 3, 5 and 6 floored at 2), the congestion-control
// registry (duplicates, missing slots, a replacement missing its threshold slot, the allowed
// set), the upper-layer registry, "tcp_mem" and the buffer limits for 16384 and 1024 free
// pages, time-wait scheduling at 4000 and 4001 jiffies, the ioctls of a TCP socket, and the
// port rules of bind, listen and connect through the socket calls: address reuse, port reuse
// by owner, the parity and range rules of the connect-time search, reserved ports, and the
// listener scores.
#include "net/sock_family.h"
#include "net/ip_env.h"
#include "net/netdev_env.h"
#include "cred/cred_env.h"

#include <uapi/vorel/in.h>
#include <uapi/vorel/netlink.h>
#include <uapi/vorel/route.h>
#include <vorel/errno.h>
#include <vorel/inet_connection_sock.h>
#include <vorel/inet_hashtables.h>
#include <vorel/inet_sock.h>
#include <vorel/inet_timewait_sock.h>
#include <vorel/ip_fib.h>
#include <vorel/rtnetlink.h>
#include <vorel/snmp.h>
#include <vorel/tcp.h>
#include <vorel/tcp_input.h>
#include <vorel/tcp_skb.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

using namespace vorel;
using namespace ip_test;
using namespace sock_test;

u16 nbo16(u16 v) { return cpu_to_be16(v).raw; }
u16 hbo16(u16 v) { return be16_to_cpu(be16{v}); }

sockaddr_in sin_of(u32 wire, u16 port = 0)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = nbo16(port);
    s.sin_addr = wire;
    return s;
}

int do_bind(int fd, u32 wire, u16 port) { return __sys_bind(fd, uput(sin_of(wire, port)), int(sizeof(sockaddr_in))); }
int tcp_fd() { return __sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
u16 port_of(int fd) { return inet_num(sock_of(fd)); }

// ---- Reno --------------------------------------------------------------------------------------

std::unique_ptr<tcp_sock> bare_tp()
{
    auto tp = std::make_unique<tcp_sock>();
    tp->cwnd_clamp = ~0u;
    tp->ssthresh = TCP_INFINITE_SSTHRESH;
    return tp;
}

TEST(tcp_reno, slow_start_stops_at_the_threshold_and_returns_the_rest)
{
    auto tp = bare_tp();
    tp->cwnd = 8;
    tp->ssthresh = 10;
    EXPECT_EQ(tcp_slow_start(tp.get(), 5), 3u);
    EXPECT_EQ(tp->cwnd, 10u);
    // Below the threshold everything is used; the clamp caps the window.
    tp->cwnd = 4;
    tp->ssthresh = 100;
    tp->cwnd_clamp = 6;
    EXPECT_EQ(tcp_slow_start(tp.get(), 5), 0u);
    EXPECT_EQ(tp->cwnd, 6u);
}

TEST(tcp_reno, additive_increase_spends_credit_in_whole_windows)
{
    auto tp = bare_tp();
    tp->cwnd = 20;
    tp->cwnd_count = 9;
    tcp_cong_avoid_ai(tp.get(), 10, 3);
    EXPECT_EQ(tp->cwnd, 21u);
    EXPECT_EQ(tp->cwnd_count, 2u);
    // Credit gathered under a larger window pays one segment first.
    tp->cwnd_count = 12;
    tcp_cong_avoid_ai(tp.get(), 10, 0);
    EXPECT_EQ(tp->cwnd, 22u);
    EXPECT_EQ(tp->cwnd_count, 0u);
}

TEST(tcp_reno, ssthresh_is_half_the_window_and_at_least_two)
{
    auto tp = bare_tp();
    const struct {
        u32 cwnd, want;
    } cases[] = {{3, 2}, {5, 2}, {6, 3}, {1, 2}, {100, 50}};
    for (auto c : cases) {
        tp->cwnd = c.cwnd;
        EXPECT_EQ(tcp_reno_ssthresh(reinterpret_cast<sock *>(tp.get())), c.want) << c.cwnd;
    }
    tp->cwnd = 4;
    tp->saved_cwnd = 9;
    EXPECT_EQ(tcp_reno_undo_cwnd(reinterpret_cast<sock *>(tp.get())), 9u);
}

TEST(tcp_reno, congestion_avoidance_grows_only_a_limited_window)
{
    auto tp = bare_tp();
    sock *sk = reinterpret_cast<sock *>(tp.get());
    tp->cwnd = 10;
    tp->ssthresh = 5;
    tcp_reno_cong_avoid(sk, 0, 10);
    EXPECT_EQ(tp->cwnd, 10u) << "not window-limited";
    tp->cwnd_limited = 1;
    tcp_reno_cong_avoid(sk, 0, 10);
    EXPECT_EQ(tp->cwnd, 11u);
    // In slow start, a window below twice what was in flight counts as limited.
    tp->cwnd_limited = 0;
    tp->cwnd = 4;
    tp->ssthresh = 50;
    tp->max_unacked_segs = 3;
    tcp_reno_cong_avoid(sk, 0, 2);
    EXPECT_EQ(tp->cwnd, 6u);
}

// ---- the registries ----------------------------------------------------------------------------------

// A local address in the local table, as an address on a device would make it.
int add_local(net *n, u32 wire, int oif)
{
    fib_config c = {};
    c.fc_dst = wire;
    c.fc_dst_len = 32;
    c.fc_type = RTN_LOCAL;
    c.fc_scope = RT_SCOPE_HOST;
    c.fc_oif = oif;
    c.fc_protocol = RTPROT_KERNEL;
    c.fc_table = RT_TABLE_LOCAL;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_REPLACE;
    c.fc_nlinfo.nl_net = n;
    rtnl_lock();
    fib_table *tb = fib_new_table(n, RT_TABLE_LOCAL);
    int err = tb ? fib_table_insert(n, tb, &c, nullptr) : -ENOMEM;
    rtnl_unlock();
    return err;
}

struct tcp_env : net_test::netdev_env {
    testdev::config cfg;
    net_device *dev = nullptr;
    void SetUp() override
    {
        netdev_env::SetUp();
        ensure_inet();
        dev = net_test::add_dev(&init_net, cfg, "tcpl%d");
        ASSERT_NE(dev, nullptr);
        // The addresses the tests bind: 127.0.0.1 and 127.0.0.9.
        ASSERT_EQ(add_local(&init_net, wire_addr(127, 0, 0, 1), dev->ifindex), 0);
        ASSERT_EQ(add_local(&init_net, wire_addr(127, 0, 0, 9), dev->ifindex), 0);
    }
    void TearDown() override
    {
        cred_test::restore_init_creds();
        if (dev)
            net_test::remove_dev(dev);
        netdev_env::TearDown();
    }
};

u32 fake_ssthresh(sock *) { return 2; }
u32 fake_undo(sock *) { return 2; }
void fake_avoid(sock *, u32, u32) {}

tcp_congestion_ops fake_ca(const char *name)
{
    tcp_congestion_ops ca = {};
    std::strncpy(ca.name, name, sizeof(ca.name) - 1);
    ca.ssthresh = fake_ssthresh;
    ca.undo_cwnd = fake_undo;
    ca.cong_avoid = fake_avoid;
    return ca;
}

std::string available()
{
    char buf[256];
    tcp_get_available_congestion_control(buf, sizeof(buf));
    return buf;
}
std::string allowed()
{
    char buf[256];
    tcp_get_allowed_congestion_control(buf, sizeof(buf));
    return buf;
}

TEST_F(tcp_env, congestion_registry_refuses_duplicates_and_missing_slots)
{
    EXPECT_EQ(available().substr(0, 4), "reno");
    tcp_congestion_ops dup = fake_ca("reno");
    EXPECT_EQ(tcp_register_congestion_control(&dup), -EEXIST);
    tcp_congestion_ops none = fake_ca("tst_none");
    none.ssthresh = nullptr;
    EXPECT_EQ(tcp_register_congestion_control(&none), -EINVAL);
    none = fake_ca("tst_none");
    none.cong_avoid = nullptr;
    EXPECT_EQ(tcp_register_congestion_control(&none), -EINVAL);
    EXPECT_EQ(available().find("tst_none"), std::string::npos);

    tcp_congestion_ops a = fake_ca("tst_a");
    ASSERT_EQ(tcp_register_congestion_control(&a), 0);
    EXPECT_NE(a.key, 0u);
    EXPECT_EQ(tcp_ca_find("tst_a"), &a);
    EXPECT_EQ(tcp_ca_find_key(a.key), &a);
    char name[TCP_CA_NAME_MAX];
    EXPECT_STREQ(tcp_ca_get_name_by_key(a.key, name), "tst_a");
    EXPECT_EQ(available().substr(available().size() - 6), " tst_a");
    tcp_unregister_congestion_control(&a);
    EXPECT_EQ(tcp_ca_find("tst_a"), nullptr);
}

TEST_F(tcp_env, a_replacement_without_its_threshold_slot_is_refused_and_the_old_record_kept)
{
    tcp_congestion_ops old_ca = fake_ca("tst_upd");
    ASSERT_EQ(tcp_register_congestion_control(&old_ca), 0);
    tcp_congestion_ops broken = fake_ca("tst_upd");
    broken.ssthresh = nullptr;
    EXPECT_EQ(tcp_update_congestion_control(&broken, &old_ca), -EINVAL);
    EXPECT_EQ(tcp_ca_find("tst_upd"), &old_ca);
    // A complete replacement under the same name takes the old one's place.
    tcp_congestion_ops good = fake_ca("tst_upd");
    EXPECT_EQ(tcp_update_congestion_control(&good, &old_ca), 0);
    EXPECT_EQ(tcp_ca_find("tst_upd"), &good);
    // A name that is not registered, and an old record that is not the registered one.
    tcp_congestion_ops other = fake_ca("tst_other");
    EXPECT_EQ(tcp_update_congestion_control(&other, &old_ca), -EINVAL);
    tcp_congestion_ops again = fake_ca("tst_upd");
    EXPECT_EQ(tcp_update_congestion_control(&again, &old_ca), -EINVAL);
    tcp_unregister_congestion_control(&good);
}

TEST_F(tcp_env, allowed_set_checks_every_name_first_and_stops_at_an_empty_one)
{
    tcp_congestion_ops b = fake_ca("tst_b");
    ASSERT_EQ(tcp_register_congestion_control(&b), 0);
    std::string before = allowed();
    char bad[] = "reno tst_nosuch";
    EXPECT_EQ(tcp_set_allowed_congestion_control(bad), -ENOENT);
    EXPECT_EQ(allowed(), before);
    char two[] = "reno tst_b";
    EXPECT_EQ(tcp_set_allowed_congestion_control(two), 0);
    EXPECT_EQ(allowed(), "reno tst_b");
    char gap[] = "reno  tst_b";
    EXPECT_EQ(tcp_set_allowed_congestion_control(gap), 0);
    EXPECT_EQ(allowed(), "reno") << "parsing stops at the empty name";
    // The namespace default: unknown names, and a restricted record in another namespace.
    EXPECT_EQ(tcp_set_default_congestion_control(&init_net, "tst_nosuch"), -ENOENT);
    net_test::in_net([&](net *n) {
        EXPECT_EQ(tcp_set_default_congestion_control(n, "tst_b"), -EPERM);
        char name[TCP_CA_NAME_MAX];
        tcp_get_default_congestion_control(n, name);
        EXPECT_STREQ(name, "reno");
    });
    char restore[] = "reno";
    EXPECT_EQ(tcp_set_allowed_congestion_control(restore), 0);
    tcp_unregister_congestion_control(&b);
}

int ulp_init_ok(sock *) { return 0; }
int ulp_init_fails(sock *) { return -EPROTO; }

TEST_F(tcp_env, upper_layer_registry_names_attaches_once_and_needs_clone_to_listen)
{
    char list[64];
    tcp_get_available_ulp(list, sizeof(list));
    EXPECT_STREQ(list, "");
    tcp_ulp_ops one = {}, two = {}, dup = {}, failing = {};
    std::strcpy(one.name, "tst_one");
    one.init = ulp_init_ok;
    std::strcpy(two.name, "tst_two");
    two.init = ulp_init_ok;
    std::strcpy(dup.name, "tst_one");
    std::strcpy(failing.name, "tst_fail");
    failing.init = ulp_init_fails;
    ASSERT_EQ(tcp_register_ulp(&one), 0);
    ASSERT_EQ(tcp_register_ulp(&two), 0);
    EXPECT_EQ(tcp_register_ulp(&dup), -EEXIST);
    ASSERT_EQ(tcp_register_ulp(&failing), 0);
    tcp_get_available_ulp(list, sizeof(list));
    EXPECT_STREQ(list, "tst_one tst_two tst_fail");

    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    lock_sock(sk);
    EXPECT_EQ(tcp_set_ulp(sk, "tst_fail"), -EPROTO);
    EXPECT_EQ(inet_csk(sk)->icsk_ulp_ops, nullptr);
    EXPECT_EQ(tcp_set_ulp(sk, "tst_one"), 0);
    EXPECT_EQ(tcp_set_ulp(sk, "tst_two"), -EEXIST);
    release_sock(sk);
    EXPECT_EQ(inet_csk(sk)->icsk_ulp_ops, &one);
    // A record without clone cannot be used by a listener.
    EXPECT_EQ(__sys_listen(fd, 1), -EINVAL);
    close_now(fd);

    // Unprivileged and unknown: not found (no module asked for).
    cred_test::commit_changed(cred_test::make_unprivileged);
    fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sk = sock_of(fd);
    lock_sock(sk);
    EXPECT_EQ(tcp_set_ulp(sk, "tst_nosuch"), -ENOENT);
    release_sock(sk);
    close_now(fd);
    cred_test::restore_init_creds();
    tcp_unregister_ulp(&failing);
    tcp_unregister_ulp(&two);
    tcp_unregister_ulp(&one);
}

// ---- memory limits ---------------------------------------------------------------------------------

TEST_F(tcp_env, memory_limits_follow_the_free_buffer_pages)
{
    long saved_mem[3];
    std::memcpy(saved_mem, sysctl_tcp_mem, sizeof(saved_mem));
    int saved_w[3], saved_r[3];
    std::memcpy(saved_w, init_net.ipv4.sysctl_tcp_wmem, sizeof(saved_w));
    std::memcpy(saved_r, init_net.ipv4.sysctl_tcp_rmem, sizeof(saved_r));
    const struct {
        unsigned long pages;
        long mem[3];
        int wmem2, rmem2;
    } cases[] = {
        {16384, {768, 1024, 1536}, 524288, 524288},
        {1024, {96, 128, 192}, 65536, 131072},
        {1u << 20, {49152, 65536, 98304}, 4194304, 33554432},
    };
    for (auto &c : cases) {
        tcp_size_memory_limits(c.pages);
        EXPECT_EQ(sysctl_tcp_mem[0], c.mem[0]) << c.pages;
        EXPECT_EQ(sysctl_tcp_mem[1], c.mem[1]) << c.pages;
        EXPECT_EQ(sysctl_tcp_mem[2], c.mem[2]) << c.pages;
        EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[0], 4096);
        EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[1], 16384);
        EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[2], c.wmem2) << c.pages;
        EXPECT_EQ(init_net.ipv4.sysctl_tcp_rmem[1], 131072);
        EXPECT_EQ(init_net.ipv4.sysctl_tcp_rmem[2], c.rmem2) << c.pages;
    }
    std::memcpy(sysctl_tcp_mem, saved_mem, sizeof(saved_mem));
    std::memcpy(init_net.ipv4.sysctl_tcp_wmem, saved_w, sizeof(saved_w));
    std::memcpy(init_net.ipv4.sysctl_tcp_rmem, saved_r, sizeof(saved_r));
    // The orphan limit is half the established slots.
    EXPECT_EQ(sysctl_tcp_max_orphans, int((tcp_global_tables.ehash_mask + 1) / 2));
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_max_tw_buckets, int((tcp_global_tables.ehash_mask + 1) / 2));
}

// ---- time-wait ---------------------------------------------------------------------------------------

unsigned long ext_counter(int field) { return init_net.ipv4.mib.net_statistics->mibs[field]; }

TEST_F(tcp_env, time_wait_of_4000_jiffies_counts_as_killed_and_4001_as_time_wait)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    timewait_row *row = init_net.ipv4.tcp_death_row;
    ASSERT_NE(row, nullptr);
    const struct {
        int timeo;
        int counter;
    } cases[] = {{4000, EXT_MIB_TWKILLED}, {4001, EXT_MIB_TW}};
    for (auto c : cases) {
        unsigned long before = ext_counter(c.counter);
        int rows = int(refcount_read(&row->tw_refcount));
        tw_sock *tw = inet_twsk_alloc(sk, row, TCP_TIME_WAIT);
        ASSERT_NE(tw, nullptr);
        EXPECT_EQ(refcount_read(&tw->__tw_common.skc_refcnt), 0u) << "invisible until hashed";
        // The timer's reference and the test's.
        refcount_set(&tw->__tw_common.skc_refcnt, 2);
        inet_twsk_schedule(tw, c.timeo);
        EXPECT_EQ(ext_counter(c.counter), before + 1) << c.timeo;
        EXPECT_EQ(int(refcount_read(&row->tw_refcount)), rows + 1);
        inet_twsk_deschedule_put(tw);
        EXPECT_EQ(int(refcount_read(&row->tw_refcount)), rows);
    }
    // No time-wait entries at all with a limit of 0.
    int saved = row->sysctl_max_tw_buckets;
    row->sysctl_max_tw_buckets = 0;
    EXPECT_EQ(inet_twsk_alloc(sk, row, TCP_TIME_WAIT), nullptr);
    row->sysctl_max_tw_buckets = saved;
    close_now(fd);
}

// ---- ioctls and readiness ------------------------------------------------------------------------------

TEST_F(tcp_env, ioctls_answer_by_state_and_the_urgent_mark)
{
    int fd = tcp_fd();
    ASSERT_GE(fd, 0);
    sock *sk = sock_of(fd);
    tcp_sock *tp = tcp_sk(sk);
    int v = -1;
    sk->sk_state = TCP_ESTABLISHED;
    tp->read_seq = 1000;
    tp->rcv_nxt = 1002;
    tp->snd_una = 50;
    tp->snd_nxt = 70;
    tp->write_end_seq = 90;
    sock_set_flag(sk, SOCK_DONE);
    EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, &v), 0);
    EXPECT_EQ(v, 1) << "the FIN's sequence slot is not data";
    sock_reset_flag(sk, SOCK_DONE);
    EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(tcp_ioctl(sk, SIOCOUTQ, &v), 0);
    EXPECT_EQ(v, 40);
    EXPECT_EQ(tcp_ioctl(sk, SIOCOUTQNSD, &v), 0);
    EXPECT_EQ(v, 20);
    // Urgent data out of line: reads stop at the urgent byte; the mark is the next byte only.
    tp->urg_state = TCP_URG_VALID | 'x';
    tp->urg_seq = 1001;
    EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(tcp_ioctl(sk, SIOCATMARK, &v), 0);
    EXPECT_EQ(v, 0);
    tp->urg_seq = 1000;
    EXPECT_EQ(tcp_ioctl(sk, SIOCATMARK, &v), 0);
    EXPECT_EQ(v, 1);
    tp->urg_state = 0;
    EXPECT_EQ(tcp_ioctl(sk, SIOCATMARK, &v), 0);
    EXPECT_EQ(v, 0);
    sk->sk_state = TCP_SYN_SENT;
    EXPECT_EQ(tcp_ioctl(sk, SIOCOUTQ, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, &v), 0);
    EXPECT_EQ(v, 0);
    sk->sk_state = TCP_LISTEN;
    for (int cmd : {SIOCINQ, SIOCOUTQ, SIOCOUTQNSD})
        EXPECT_EQ(tcp_ioctl(sk, cmd, &v), -EINVAL) << cmd;
    EXPECT_EQ(tcp_ioctl(sk, 0x1234, &v), -515);
    sk->sk_state = TCP_CLOSE;
    close_now(fd);
}

// ---- ports -------------------------------------------------------------------------------------------------

const u32 LO = wire_addr(127, 0, 0, 1);

TEST_F(tcp_env, address_reuse_shares_a_port_until_one_listens)
{
    int a = tcp_fd(), b = tcp_fd(), c = tcp_fd(), d = tcp_fd();
    for (int fd : {a, b, c})
        ASSERT_EQ(setopt(fd, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(do_bind(a, LO, 25001), 0);
    EXPECT_EQ(do_bind(b, LO, 25001), 0);
    EXPECT_EQ(do_bind(d, LO, 25001), -EADDRINUSE) << "without address reuse";
    EXPECT_EQ(__sys_listen(a, 4), 0);
    EXPECT_EQ(do_bind(c, LO, 25001), -EADDRINUSE);
    // The any address conflicts with the listener's specific one.
    int e = tcp_fd();
    ASSERT_EQ(setopt(e, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(do_bind(e, 0, 25001), -EADDRINUSE);
    for (int fd : {a, b, c, d, e})
        close_now(fd);
    // Once both are gone the port is free again.
    int f = tcp_fd();
    EXPECT_EQ(do_bind(f, LO, 25001), 0);
    close_now(f);
}

TEST_F(tcp_env, port_reuse_shares_a_listening_port_within_one_owner)
{
    int a = tcp_fd(), b = tcp_fd();
    ASSERT_EQ(setopt(a, SO_REUSEPORT, 1), 0);
    ASSERT_EQ(setopt(b, SO_REUSEPORT, 1), 0);
    EXPECT_EQ(do_bind(a, LO, 25002), 0);
    EXPECT_EQ(__sys_listen(a, 4), 0);
    EXPECT_EQ(do_bind(b, LO, 25002), 0);
    EXPECT_EQ(__sys_listen(b, 4), 0);
    // Another owner is refused.
    cred_test::commit_changed([](cred *n) { n->uid = n->euid = n->fsuid = 1000; });
    int c = tcp_fd();
    ASSERT_EQ(setopt(c, SO_REUSEPORT, 1), 0);
    EXPECT_EQ(do_bind(c, LO, 25002), -EADDRINUSE);
    cred_test::restore_init_creds();
    for (int fd : {a, b, c})
        close_now(fd);
}

TEST_F(tcp_env, port_zero_takes_an_odd_port_of_the_range_and_skips_reserved_ones)
{
    netns_ipv4 *v = &init_net.ipv4;
    u32 saved = v->ip_local_ports_range;
    v->ip_local_ports_range = 40009u << 16 | 40000u;
    std::set<u16> got;
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
        int fd = tcp_fd();
        ASSERT_EQ(do_bind(fd, LO, 0), 0);
        got.insert(port_of(fd));
        fds.push_back(fd);
    }
    EXPECT_EQ(got, (std::set<u16>{40001, 40003, 40005, 40007, 40009})) << "odd ports first";
    int even = tcp_fd();
    ASSERT_EQ(do_bind(even, LO, 0), 0);
    EXPECT_EQ(port_of(even) % 2, 0) << "then the other parity";
    fds.push_back(even);
    for (int fd : fds)
        close_now(fd);
    // Reserved ports are never chosen.
    for (unsigned p = 40000; p <= 40009; p++)
        if (p != 40004)
            set_bit(p, v->sysctl_local_reserved_ports);
    int r = tcp_fd();
    ASSERT_EQ(do_bind(r, LO, 0), 0);
    EXPECT_EQ(port_of(r), 40004);
    int full = tcp_fd();
    EXPECT_EQ(do_bind(full, LO, 0), -EADDRINUSE);
    close_now(r);
    close_now(full);
    for (unsigned p = 40000; p <= 40009; p++)
        clear_bit(p, v->sysctl_local_reserved_ports);
    v->ip_local_ports_range = saved;
}

// A sock that connects to 127.0.0.2:80 from 127.0.0.1, for the connect-time search.
int connecting_sock(u16 dport)
{
    int fd = tcp_fd();
    sock *sk = sock_of(fd);
    inet_rcv_saddr(sk) = LO;
    inet_sk(sk)->inet_saddr = LO;
    inet_daddr(sk) = wire_addr(127, 0, 0, 2);
    inet_dport(sk) = nbo16(dport);
    return fd;
}

void drop_connect(int fd)
{
    sock *sk = sock_of(fd);
    local_bh_disable();
    inet_unhash(sk);
    local_bh_enable();
    inet_put_port(sk);
    close_now(fd);
}

TEST_F(tcp_env, connect_search_prefers_the_even_ports_and_never_takes_explicitly_bound_ones)
{
    netns_ipv4 *v = &init_net.ipv4;
    u32 saved = v->ip_local_ports_range;
    v->ip_local_ports_range = 40105u << 16 | 40100u;
    // The first connect of a range takes a port of the low end's parity.
    int c1 = connecting_sock(80);
    ASSERT_EQ(inet_hash_connect(v->tcp_death_row, sock_of(c1)), 0);
    EXPECT_EQ(port_of(c1) % 2, 0);
    EXPECT_TRUE(sock_of(c1)->sk_userlocks & SOCK_CONNECT_BIND);
    // Connects to another destination share ports made by connect.
    int c2 = connecting_sock(81);
    ASSERT_EQ(inet_hash_connect(v->tcp_death_row, sock_of(c2)), 0);
    drop_connect(c1);
    drop_connect(c2);
    // Explicit binds of every even port leave only odd ones.
    std::vector<int> binds;
    for (u16 p = 40100; p <= 40105; p += 2) {
        int b = tcp_fd();
        ASSERT_EQ(do_bind(b, LO, p), 0);
        binds.push_back(b);
    }
    int c3 = connecting_sock(80);
    ASSERT_EQ(inet_hash_connect(v->tcp_death_row, sock_of(c3)), 0);
    EXPECT_EQ(port_of(c3) % 2, 1);
    drop_connect(c3);
    // A single-port range is scanned once: taken explicitly, nothing is left.
    v->ip_local_ports_range = 40100u << 16 | 40100u;
    int c4 = connecting_sock(80);
    EXPECT_EQ(inet_hash_connect(v->tcp_death_row, sock_of(c4)), -EADDRNOTAVAIL);
    close_now(c4);
    // A per-socket range drops the parity rule: 40101 is the only port left of 40100-40101.
    v->ip_local_ports_range = 40105u << 16 | 40100u;
    int c5 = connecting_sock(80);
    inet_sk(sock_of(c5))->local_port_range = 40101u << 16 | 40100u;
    ASSERT_EQ(inet_hash_connect(v->tcp_death_row, sock_of(c5)), 0);
    EXPECT_EQ(port_of(c5), 40101);
    drop_connect(c5);
    for (int b : binds)
        close_now(b);
    v->ip_local_ports_range = saved;
}

TEST_F(tcp_env, listener_scores_prefer_a_bound_device_and_an_exact_address)
{
    // Port reuse lets the three listen on one port; each is alone in its group.
    int any = tcp_fd(), exact = tcp_fd(), bound = tcp_fd();
    for (int fd : {any, exact, bound})
        ASSERT_EQ(setopt(fd, SO_REUSEPORT, 1), 0);
    ASSERT_EQ(do_bind(any, 0, 25003), 0);
    ASSERT_EQ(__sys_listen(any, 4), 0);
    ASSERT_EQ(do_bind(exact, wire_addr(127, 0, 0, 9), 25003), 0);
    ASSERT_EQ(__sys_listen(exact, 4), 0);
    ASSERT_EQ(sock_bindtoindex(sock_of(bound), dev->ifindex, true), 0);
    ASSERT_EQ(do_bind(bound, wire_addr(127, 0, 0, 9), 25003), 0);
    ASSERT_EQ(__sys_listen(bound, 4), 0);
    u32 from = wire_addr(127, 0, 0, 5);
    // On the device, the bound listener of the exact address wins.
    EXPECT_EQ(__inet_lookup_listener(&init_net, nullptr, 0, from, nbo16(999), wire_addr(127, 0, 0, 9), 25003,
                                     dev->ifindex, 0),
              sock_of(bound));
    // Elsewhere the unbound exact listener; another address falls to the any-address one.
    EXPECT_EQ(__inet_lookup_listener(&init_net, nullptr, 0, from, nbo16(999), wire_addr(127, 0, 0, 9), 25003, 1, 0),
              sock_of(exact));
    EXPECT_EQ(__inet_lookup_listener(&init_net, nullptr, 0, from, nbo16(999), wire_addr(127, 0, 0, 7), 25003, 1, 0),
              sock_of(any));
    EXPECT_EQ(__inet_lookup_listener(&init_net, nullptr, 0, from, nbo16(999), wire_addr(127, 0, 0, 7), 25004, 1, 0),
              nullptr);
    for (int fd : {any, exact, bound})
        close_now(fd);
}

} // namespace

namespace {

// ---- requests and their SYN-ACK timer -----------------------------------------------------------------

int synacks_sent;
int count_synack(const sock *, dst_entry *, flowi4 *, request_sock *, tcp_fastopen_cookie *, tcp_synack_type,
                 skbuff *)
{
    synacks_sent++;
    return 0;
}
const tcp_request_sock_ops counting_ops = {TCP_MSS_DEFAULT, nullptr, nullptr, count_synack};

struct tcp_requests : tcp_env {
    int lfd = -1;
    sock *lsk = nullptr;
    std::vector<request_sock *> reqs;
    void SetUp() override
    {
        tcp_env::SetUp();
        synacks_sent = 0;
        lfd = tcp_fd();
        ASSERT_EQ(do_bind(lfd, LO, 25010), 0);
        ASSERT_EQ(__sys_listen(lfd, 0), 0);
        lsk = sock_of(lfd);
    }
    void TearDown() override
    {
        for (request_sock *r : reqs)
            inet_csk_reqsk_queue_drop_and_put(lsk, r);
        close_now(lfd);
        tcp_env::TearDown();
    }
    // A pending request from 127.0.0.5:port, hashed with its timer armed; the test keeps a reference.
    request_sock *add_request(u16 port)
    {
        request_sock *req = inet_reqsk_alloc(&tcp_ipv4_rsk_ops, lsk, true);
        EXPECT_NE(req, nullptr);
        ir_rmt_addr(req) = wire_addr(127, 0, 0, 5);
        ir_loc_addr(req) = LO;
        ir_rmt_port(req) = nbo16(port);
        ir_num(req) = 25010;
        tcp_rsk(req)->af_ops = &counting_ops;
        EXPECT_TRUE(inet_csk_reqsk_queue_hash_add(lsk, req));
        reqs.push_back(req);
        return req;
    }
    long armed_for(request_sock *req) { return long(req->rsk_timer.expires - jiffies); }
    // The SYN-ACK timer fires now: taken off the wheel, then its handler runs.
    void fire(request_sock *req)
    {
        ASSERT_TRUE(timer_delete(&req->rsk_timer));
        reqsk_timer_handler(&req->rsk_timer);
    }
    bool hashed(request_sock *req) { return !hlist_unhashed(&req->__req_common.skc_node); }
};

TEST_F(tcp_requests, a_request_waits_one_second_doubling_up_to_the_rto_maximum)
{
    request_sock *req = add_request(5000);
    EXPECT_EQ(refcount_read(&req->__req_common.skc_refcnt), 3u) << "table, timer and caller";
    EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);
    EXPECT_EQ(inet_csk_reqsk_queue_young(lsk), 1);
    EXPECT_EQ(armed_for(req), 1000);
    // The same 4-tuple cannot be pending twice.
    request_sock *dup = inet_reqsk_alloc(&tcp_ipv4_rsk_ops, lsk, true);
    ir_rmt_addr(dup) = wire_addr(127, 0, 0, 5);
    ir_loc_addr(dup) = LO;
    ir_rmt_port(dup) = nbo16(5000);
    ir_num(dup) = 25010;
    EXPECT_FALSE(inet_csk_reqsk_queue_hash_add(lsk, dup));
    __reqsk_free(dup);

    const long want[] = {2000, 4000, 8000, 16000, 32000};
    for (long w : want) {
        fire(req);
        EXPECT_EQ(armed_for(req), w) << "after " << int(req->num_timeout) << " expiries";
    }
    EXPECT_EQ(inet_csk_reqsk_queue_young(lsk), 0) << "young only until the first expiry";
    EXPECT_EQ(synacks_sent, 5);
    // The sixth expiry reaches the retry limit of 5: the request goes.
    fire(req);
    EXPECT_FALSE(hashed(req));
    EXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 0);
    reqs.clear();
    reqsk_put(req);
    // With a retry limit of 7 on the socket the waits go on to 64 s and then the RTO maximum.
    inet_csk(lsk)->icsk_syn_retries = 7;
    req = add_request(5001);
    for (int i = 0; i < 5; i++)
        fire(req);
    fire(req);
    EXPECT_EQ(armed_for(req), 64000);
    fire(req);
    EXPECT_EQ(armed_for(req), long(inet_csk(lsk)->icsk_rto_max));
    inet_csk(lsk)->icsk_syn_retries = 0;
}

TEST_F(tcp_requests, defer_accept_resends_from_the_second_to_last_deferred_timeout_on)
{
    inet_csk(lsk)->icsk_accept_queue.rskq_defer_accept = 3;
    request_sock *req = add_request(5002);
    req->req_acked = 1;
    std::vector<int> sent;
    for (int i = 0; i < 5; i++) {
        int before = synacks_sent;
        fire(req);
        sent.push_back(synacks_sent - before);
        ASSERT_TRUE(hashed(req)) << "acked: kept until the retry limit";
    }
    EXPECT_EQ(sent, (std::vector<int>{0, 0, 1, 1, 1}));
    fire(req);
    EXPECT_FALSE(hashed(req)) << "expired at the retry limit once past the deferral";
    reqs.clear();
    reqsk_put(req);
}

TEST_F(tcp_requests, a_full_queue_prunes_retries_only_above_twice_eight)
{
    // Four requests that all timed out once: twice the queue is 8, no pruning.
    for (u16 p = 6000; p < 6004; p++)
        add_request(p)->num_timeout = 1;
    atomic_set(&inet_csk(lsk)->icsk_accept_queue.young, 0);
    request_sock *req = reqs.front();
    req->num_timeout = 2;
    fire(req);
    EXPECT_TRUE(hashed(req)) << "the retry limit stays 5";
    // A fifth: twice the queue is 10 with no young request, so the limit drops to 2.
    add_request(6004)->num_timeout = 1;
    atomic_set(&inet_csk(lsk)->icsk_accept_queue.young, 0);
    req = reqs[1];
    req->num_timeout = 2;
    fire(req);
    EXPECT_FALSE(hashed(req)) << "pruned";
    reqs.erase(reqs.begin() + 1);
    reqsk_put(req);
    // One young request of five: 5 is below 2 x 1 x 2 x 2, so the limit only drops to 3.
    atomic_set(&inet_csk(lsk)->icsk_accept_queue.young, 1);
    add_request(6005)->num_timeout = 1;
    atomic_set(&inet_csk(lsk)->icsk_accept_queue.young, 1);
    req = reqs[1];
    req->num_timeout = 2;
    fire(req);
    EXPECT_TRUE(hashed(req)) << "limit 3";
    req->num_timeout = 3;
    fire(req);
    EXPECT_FALSE(hashed(req)) << "limit 3 reached";
    reqs.erase(reqs.begin() + 1);
    reqsk_put(req);
}

} // namespace

namespace {

unsigned long tcp_counter(net *n, int field) { return n->ipv4.mib.tcp_statistics->mibs[field]; }

TEST_F(tcp_env, state_changes_count_current_connections_and_resets)
{
    int fd = tcp_fd();
    sock *sk = sock_of(fd);
    unsigned long cur = tcp_counter(&init_net, TCP_MIB_CURRESTAB), resets = tcp_counter(&init_net, TCP_MIB_ESTABRESETS);
    tcp_set_state(sk, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_counter(&init_net, TCP_MIB_CURRESTAB), cur + 1);
    tcp_set_state(sk, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_counter(&init_net, TCP_MIB_CURRESTAB), cur + 1) << "only entering counts";
    tcp_set_state(sk, TCP_CLOSE);
    EXPECT_EQ(tcp_counter(&init_net, TCP_MIB_CURRESTAB), cur);
    EXPECT_EQ(tcp_counter(&init_net, TCP_MIB_ESTABRESETS), resets + 1);
    // A passive close counts as current from SYN-RECEIVED, and leaving it by FIN-WAIT is no reset.
    tcp_set_state(sk, TCP_SYN_RECV);
    tcp_set_state(sk, TCP_CLOSE_WAIT);
    EXPECT_EQ(tcp_counter(&init_net, TCP_MIB_CURRESTAB), cur + 1);
    tcp_set_state(sk, TCP_LAST_ACK);
    EXPECT_EQ(tcp_counter(&init_net, TCP_MIB_CURRESTAB), cur);
    EXPECT_EQ(tcp_counter(&init_net, TCP_MIB_ESTABRESETS), resets + 1);
    tcp_set_state(sk, TCP_CLOSE);
    close_now(fd);
}

TEST_F(tcp_env, readiness_of_a_listener_and_of_a_peer_that_closed)
{
    int l = tcp_fd();
    ASSERT_EQ(do_bind(l, LO, 25020), 0);
    ASSERT_EQ(__sys_listen(l, 1), 0);
    socket *ls = sock_of(l)->sk_socket;
    EXPECT_EQ(tcp_poll(nullptr, ls, nullptr), 0u);
    WRITE_ONCE(sock_of(l)->sk_shutdown, u8(RCV_SHUTDOWN | SEND_SHUTDOWN));
    EXPECT_EQ(tcp_poll(nullptr, ls, nullptr), 0u) << "a listener reports only its accept queue";
    WRITE_ONCE(sock_of(l)->sk_shutdown, u8(0));
    close_now(l);

    // The peer's FIN with nothing unread: readable through the shut-down rule, and writable.
    int fd = tcp_fd();
    sock *sk = sock_of(fd);
    tcp_sock *tp = tcp_sk(sk);
    sk->sk_state = TCP_CLOSE_WAIT;
    tp->rcv_nxt = tp->read_seq = 500;
    sk->sk_shutdown = RCV_SHUTDOWN;
    unsigned int mask = tcp_poll(nullptr, sk->sk_socket, nullptr);
    EXPECT_EQ(mask & 0x2041u, 0x2041u);
    EXPECT_EQ(mask & 0x104u, 0x104u);
    EXPECT_EQ(mask & 0x10u, 0u) << "one direction only";
    EXPECT_EQ(tcp_inq(sk), 0);
    // Both directions shut: hang-up as well.
    sk->sk_shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
    EXPECT_EQ(tcp_poll(nullptr, sk->sk_socket, nullptr) & 0x10u, 0x10u);
    // Urgent data pending adds the priority bit; an error adds 0x8.
    tp->urg_state = TCP_URG_VALID;
    sk->sk_err = ECONNRESET;
    mask = tcp_poll(nullptr, sk->sk_socket, nullptr);
    EXPECT_EQ(mask & 0xau, 0xau);
    tp->urg_state = 0;
    sk->sk_err = 0;
    sk->sk_shutdown = 0;
    sk->sk_state = TCP_CLOSE;
    close_now(fd);
}

TEST_F(tcp_env, a_namespace_gets_private_tables_sized_by_its_creator)
{
    unsigned int saved = init_net.ipv4.sysctl_tcp_child_ehash_entries;
    init_net.ipv4.sysctl_tcp_child_ehash_entries = 100;
    net_test::in_net([&](net *n) {
        inet_hash_tables *h = n->ipv4.tcp_tables;
        ASSERT_NE(h, &tcp_global_tables);
        EXPECT_TRUE(h->pernet);
        EXPECT_EQ(h->ehash_mask, 127u) << "rounded up to a power of two";
        EXPECT_EQ(h->lhash2, tcp_global_tables.lhash2) << "listeners and ports stay shared";
        EXPECT_EQ(n->ipv4.sysctl_tcp_max_tw_buckets, 64);
        EXPECT_EQ(n->ipv4.sysctl_max_syn_backlog, 128);
        EXPECT_EQ(n->ipv4.tcp_death_row->hashinfo, h);
    });
    init_net.ipv4.sysctl_tcp_child_ehash_entries = 0;
    net_test::in_net([&](net *n) { EXPECT_EQ(n->ipv4.tcp_tables, &tcp_global_tables); });
    init_net.ipv4.sysctl_tcp_child_ehash_entries = saved;
}

} // namespace

namespace {

// A time-wait entry of 127.0.0.1:lport to daddr:80 with a recorded peer timestamp, in the
// established table and bind buckets in place of a closed sock.
tw_sock *time_wait_entry(u16 lport, u32 daddr)
{
    // The secret is drawn by the first listen or connect; this sock entered the table without.
    inet_init_ehash_secret();
    int fd = tcp_fd();
    sock *sk = sock_of(fd);
    EXPECT_EQ(setopt(fd, SO_REUSEADDR, 1), 0);
    EXPECT_EQ(do_bind(fd, LO, lport), 0);
    inet_daddr(sk) = daddr;
    inet_dport(sk) = nbo16(80);
    local_bh_disable();
    EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr, nullptr));
    local_bh_enable();
    timewait_row *row = init_net.ipv4.tcp_death_row;
    tw_sock *tw = inet_twsk_alloc(sk, row, TCP_TIME_WAIT);
    EXPECT_NE(tw, nullptr);
    tw->tw_ts_recent_time = 1;
    tw->tw_ts_recent = 777;
    tw->tw_snd_nxt = 5000;
    tw->tw_entry_time_ms = u32(jiffies_to_msecs(jiffies));
    inet_twsk_hashdance_schedule(tw, sk, row->hashinfo, 60000);
    // The closed sock gives up its port; the entry keeps it.
    inet_put_port(sk);
    sk->sk_state = TCP_CLOSE;
    close_now(fd);
    return tw;
}

TEST_F(tcp_env, a_bound_connect_reuses_a_loopback_time_wait_entry_and_counts_it)
{
    tw_sock *tw = time_wait_entry(25030, wire_addr(127, 0, 0, 2));
    EXPECT_EQ(refcount_read(&tw->__tw_common.skc_refcnt), 3u);
    unsigned long recycled = ext_counter(EXT_MIB_TWRECYCLED);
    // An explicit bind of the port with address reuse passes the entry.
    int fd = connecting_sock(80);
    ASSERT_EQ(setopt(fd, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(do_bind(fd, LO, 25030), 0);
    sock *sk = sock_of(fd);
    inet_daddr(sk) = wire_addr(127, 0, 0, 2);
    inet_dport(sk) = nbo16(80);
    ASSERT_EQ(inet_hash_connect(init_net.ipv4.tcp_death_row, sk), 0);
    EXPECT_EQ(ext_counter(EXT_MIB_TWRECYCLED), recycled + 1);
    EXPECT_EQ(tcp_sk(sk)->write_end_seq, 5000u + 65535 + 2);
    EXPECT_EQ(tcp_sk(sk)->rx_opts.ts_recent, 777u);
    EXPECT_FALSE(hlist_unhashed(&sk->sk_node));
    drop_connect(fd);
}

TEST_F(tcp_env, time_wait_reuse_for_loopback_only_and_after_the_delay_when_the_entry_could_wait)
{
    int fd = connecting_sock(80);
    sock *sk = sock_of(fd);
    timewait_row *row = init_net.ipv4.tcp_death_row;
    tw_sock *tw = inet_twsk_alloc(sk, row, TCP_TIME_WAIT);
    ASSERT_NE(tw, nullptr);
    refcount_set(&tw->__tw_common.skc_refcnt, 1);
    tw->tw_ts_recent_time = 1;
    tw->__tw_common.skc_daddr = wire_addr(10, 0, 0, 2);
    tw->__tw_common.skc_rcv_saddr = wire_addr(10, 0, 0, 1);
    tw->tw_entry_time_ms = u32(jiffies_to_msecs(jiffies)) - 5000;
    // "tcp_tw_reuse" 2 (the default): another host's entry is never reused by the port search.
    EXPECT_EQ(tcp_twsk_unique(sk, twsk_sk(tw), true), 0);
    // A bound connect (keep clear) takes it at once.
    EXPECT_EQ(tcp_twsk_unique(sk, twsk_sk(tw), false), 1);
    EXPECT_EQ(refcount_read(&tw->__tw_common.skc_refcnt), 2u);
    refcount_dec(&tw->__tw_common.skc_refcnt);
    // A loopback entry is reused by the search once the delay passed, not before.
    tw->__tw_common.skc_daddr = LO;
    tw->__tw_common.skc_rcv_saddr = LO;
    EXPECT_EQ(tcp_twsk_unique(sk, twsk_sk(tw), true), 1);
    refcount_dec(&tw->__tw_common.skc_refcnt);
    tw->tw_entry_time_ms = u32(jiffies_to_msecs(jiffies));
    EXPECT_EQ(tcp_twsk_unique(sk, twsk_sk(tw), true), 0);
    // Without a recorded peer timestamp never; FIN-WAIT-2 entries only for a bound connect.
    tw->tw_ts_recent_time = 0;
    EXPECT_EQ(tcp_twsk_unique(sk, twsk_sk(tw), false), 0);
    tw->tw_ts_recent_time = 1;
    tw->tw_substate = TCP_FIN_WAIT2;
    tw->tw_entry_time_ms = u32(jiffies_to_msecs(jiffies)) - 5000;
    EXPECT_EQ(tcp_twsk_unique(sk, twsk_sk(tw), true), 0);
    inet_twsk_put(tw);
    close_now(fd);
}

} // namespace
